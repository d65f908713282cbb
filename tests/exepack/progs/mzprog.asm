; An .EXE test program with a hand-made header: separate code, data and
; stack segments, relocated segment values spread over the image (marks),
; a far call through a relocation, noise and filler data.
;   -DFILL=n -DNOISE=n -DPARTS=k (data pieces, a mark after each)
;   -DRELOCS=0/1 -DCODE=exit code -DMINX=extra paragraphs for the stack
cpu 8086
org 0

%define IMG(x) ((x) - image)
%define PARA(x) (IMG(x) / 16)

header:
        db 'MZ'
        dw (file_end - header) % 512
        dw (file_end - header + 511) / 512
        dw (reloc_end - reloc_table) / 4
        dw (image - header) / 16
        dw MINX
        dw 0FFFFh
        dw PARA(image_end) + 1      ; stack segment past the image
        dw 200h
        dw 0
        dw IMG(start)
        dw 0
        dw reloc_table - header
        dw 0
reloc_table:
%if RELOCS
        dw IMG(r_data) + 1, 0
        dw IMG(r_far) + 3 - 16, 1   ; not normalised on purpose
        dw IMG(r_data2) + 1 - 16, 1
%assign k 0
%rep PARTS
        dw IMG(mark %+ k) - 16 * (PARA(mark %+ k) - (k % 3)), PARA(mark %+ k) - (k % 3)
%assign k k + 1
%endrep
%endif
reloc_end:
align 16, db 0
image:

start:
r_data: mov ax, PARA(dataseg)
        mov ds, ax
        mov [load - dataseg], es
        add word [load - dataseg], 10h
        mov dx, hello - dataseg
        call print
r_far:  call PARA(farseg):IMG(farcode) - IMG(farseg)
r_data2: mov ax, PARA(dataseg)
        mov ds, ax
        ; marks: each relocated word less the load segment, summed
        xor si, si
        mov bx, marks - dataseg
        mov cx, PARTS
.mark:
        mov ax, [bx]
        add ax, [load - dataseg]
        mov es, ax
        mov di, [bx + 2]
        mov ax, [es:di]
        sub ax, [load - dataseg]
        add si, ax
        add bx, 4
        loop .mark
        push ds
        pop es
        mov di, result + 4 - dataseg
        mov ax, si
        push si
        call hex16
        ; data sums over the pieces
        xor si, si
        xor bp, bp
        mov bx, [load - dataseg]
        add bx, PARA(pieces)
        mov cx, (pieces_end - pieces) / 16
        call sumparas
        mov di, result + 9 - dataseg
        mov ax, si
        call hex16
        mov di, result + 14 - dataseg
        mov ax, bp
        call hex16
        mov dx, crlf - dataseg
        call print
        ; stack segment check: SS must be past the image
        mov ax, ss
        sub ax, [load - dataseg]
        mov di, result + 19 - dataseg
        call hex16
        mov dx, crlf - dataseg
        call print
        mov ah, 62h                 ; PSP into ES for the command line
        int 21h
        mov es, bx
        mov dx, result - dataseg
        mov cx, resultend - result
        call writefile
        pop si
        mov ax, 4C00h + CODE
        int 21h

%include "lib.inc"

align 16, db 0
farseg:
farcode:
        push ds
        mov ax, cs
        sub ax, PARA(farseg)
        mov ds, ax                  ; DS = load segment: data by image offset
        mov dx, IMG(farmsg)
        mov ah, 9
        int 21h
        pop ds
        retf
farmsg  db 'far call reached', 13, 10, '$'

align 16, db 0
dataseg:
load    dw 0
hello   db 'Hello from an .EXE program', 13, 10, '$'
crlf    db 13, 10, '$'
result  db 'SUM 0000 0000 0000 0000', 13, 10
resultend:
marks:
%assign k 0
%rep PARTS
        dw PARA(mark %+ k), IMG(mark %+ k) % 16
%assign k k + 1
%endrep

align 16, db 0
pieces:
%assign k 0
%rep PARTS
        filler FILL / PARTS
        noise NOISE / PARTS, 1000 + k
mark %+ k: dw 1111h * (k + 1)
%assign k k + 1
%endrep
align 16, db 0
pieces_end:
image_end:
file_end:
