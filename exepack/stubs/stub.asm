; Decompression stub placed at the end of every self-expanding program.
;
; Assembled 16 times; the variant bits choose the parts that are built in:
;   VCHECK  verify the stub and every block against their checksums
;   VLARGE  compressed data longer than 4,095 paragraphs (moved and read in
;           pieces, the input pointer renormalised at every item)
;   VBIG    load image of 32 KB or more (output pointer renormalised per chunk)
;   VRELOC  relocation block present
;
; Layout: a 12-byte data area, code from offset 12. The compressor patches the
; seed placeholder (1235h), the 4-byte literal copy (34h 12h 34h 12h) and,
; for .COM programs, the nop before the final far jump.
;
; Registers while decoding: DS:SI compressed input, ES:DI output, BP bit word,
; DL bits left in it. Rank tables and variables live just past the stub in
; its stack area (SS = CS once the stub has moved itself).

cpu 8086
bits 16
org 0

STUB_PARAS  equ (stub_end - $$ + 15) / 16
TABS        equ STUB_PARAS * 16     ; 24 bytes of rank tables
DISTTAB     equ TABS
LENTAB      equ TABS + 8
RELTAB      equ TABS
VAR_LOAD    equ TABS + 24           ; load segment
VAR_END     equ TABS + 26           ; output offset where the chunk ends

stub_sum    dw 0                    ; checksum of bytes 2 .. end
stub_len    dw stub_end - 2
prog_sp     dw 0
prog_ss     dw 0
prog_ip     dw 0
prog_cs     dw 0

entry:
        push ax
        push ds
        mov dx, ds
        add dx, 10h                 ; load segment = PSP + 10h
        push cs
        pop ds
%if VCHECK
        mov si, 2
        mov cx, stub_end - 2
        call cksum
        cmp bx, [stub_sum]
        jne corrupt
%endif
        ; Copy the stub up to SS:0. The areas may overlap: copy backwards.
        push ss
        pop es
        mov si, stub_end - 1
        mov di, si
        mov cx, stub_end
        std
        rep movsb
        mov bp, cs
        push es
        mov ax, moved
        push ax
        retf

moved:
        mov [es:VAR_LOAD], dx
        ; Move the compressed data (old CS - load paragraphs) up so that it
        ; ends just below the stub, backwards, at most 64 KB at a time.
        mov ax, bp
        sub ax, dx
        mov dx, ss
piece:
%if VLARGE
        mov bx, 1000h
        cmp ax, bx
        jae .full
%endif
        mov bx, ax
.full:
        sub bp, bx
        mov ds, bp
        sub dx, bx
        mov es, dx
        mov cl, 3
        mov si, bx
        shl si, cl                  ; words
        mov cx, si
        shl si, 1
        dec si
        dec si
        mov di, si
        rep movsw
%if VLARGE
        sub ax, bx
        jnz piece
%endif
        cld
        push es
        pop ds
        mov si, 6
        mov es, [cs:VAR_LOAD]
        xor di, di

item:
%if VLARGE
        call normsi
%endif
        lodsb
        cmp al, 1
        jb finish
%if VRELOC
        ja reloc
%elif VCHECK
        ja corrupt
%endif
chunk:
        call block
%if VBIG
        ; Every chunk but the last is 32 KB, so chunks start on a paragraph.
        mov ax, di
        mov cl, 4
        shr ax, cl
        mov bx, es
        add ax, bx
        mov es, ax
        xor di, di
%endif
        mov cx, 24
        call readtabs
        lodsw
        add ax, di
        mov [cs:VAR_END], ax
        call startbits
        jmp token
literal:
        db 34h, 12h, 34h, 12h       ; patched: the literal copy
token:
        call getbit
        jnc literal
        cmp di, [cs:VAR_END]
        je item
        ; length rank: up to seven one bits, then one more bit
        mov cl, 7
        call ones
        call getbit
        rcl ax, 1
        mov bx, LENTAB
        cs xlatb
        mov cx, ax                  ; length - 2
        jcxz len2
        cmp al, 15
        jne dist
        call getbit
        jc .byte
        xor ax, ax
        mov cx, 4
        call getbits
        jmp .long
.byte:
        lodsb                       ; AH is 0
        cmp al, 0FFh
        jne .long
        lodsw
.long:
        add ax, 15
        xchg ax, cx
dist:
        push cx
        ; distance class rank: 00 | 01x | 10x | 110 | 111x
        xor ax, ax
        mov cx, 2
        call getbits
        test ax, ax
        jz .class
        call getbit
        rcl ax, 1
        dec ax
        cmp al, 6
        jne .class
        call getbit
        adc al, 0
.class:
        mov bx, DISTTAB
        cs xlatb
        xchg ax, cx                 ; class k; high byte 0, 1, or 1 + k-1 bits
        jcxz .high
        mov ax, 1
        dec cx
        jcxz .high
        call getbits
.high:
        mov ah, al
        lodsb
        pop cx
        jmp copy
len2:
        lodsb                       ; distance below 256
copy:
        inc cx
        inc cx
        push ds
        push si
        mov si, di
        sub si, ax
        mov ax, es
%if VBIG
        jnc .same
        sub ah, 8                   ; source lies in the previous 32 KB
        add si, 8000h
.same:
%endif
        mov ds, ax
        rep movsb
        pop si
        pop ds
        jmp token

%if VRELOC
reloc:
%if VCHECK
        cmp al, 2
        ja corrupt
%endif
        call block
        mov cx, 16
        call readtabs
        call startbits
group:
%if VLARGE
        call normsi
%endif
        lodsw
        xchg ax, cx
        jcxz .done
        lodsw
        add ax, [cs:VAR_LOAD]
        mov es, ax
        lodsw
        xchg ax, di
.entry:
        mov ax, [cs:VAR_LOAD]
        add [es:di], ax
        dec cx
        jz group
        push cx
        ; delta class rank: 00 | 01 | 10 | 1..10 | fourteen ones
        mov cl, 14
        call ones
        cmp al, 1
        jae .inc
        call getbit
        adc al, 0
        db 3Ch                      ; cmp al, imm8: skips the inc
.inc:
        inc ax
        mov bx, RELTAB
        cs xlatb
        xchg ax, cx
        mov ax, 1
        jcxz .delta
        call getbits
.delta:
        add di, ax
        pop cx
        jmp .entry
.done:
        jmp item
%endif

finish:
        mov ax, [cs:VAR_LOAD]
        add [cs:prog_cs], ax
        add ax, [cs:prog_ss]
        pop bx                      ; PSP
        pop cx                      ; AX at entry
        mov ds, bx
        mov es, bx
        cli
        mov ss, ax
        mov sp, [cs:prog_sp]
        xchg ax, cx
        xor bx, bx
        xor cx, cx
        xor dx, dx
        xor si, si
        xor di, di
        xor bp, bp
        ; A .COM program's first push lands at PSP:FFFE, which may lie in this
        ; stub, always at an offset of 14 or 15 in some paragraph. Keep the
        ; last instructions clear of those bytes.
%if ($ - $$) % 16 > 6
        times 16 - ($ - $$) % 16 nop
%endif
        nop                         ; patched to push bx for .COM programs
        sti
        jmp far [cs:prog_ip]

; Skip a block's checksum and length word, verifying the checksum first.
block:
        lodsw
%if VCHECK
        mov cx, [si]
        push si
        call cksum
        pop si
        cmp bx, [si - 2]
        jne corrupt
%endif
        lodsw
        ret

; Copy CX rank-table bytes from the input to TABS.
readtabs:
        mov bx, TABS
.next:
        lodsb
        mov [cs:bx], al
        inc bx
        loop .next
        ret

; Count up to CL leading one bits into AX.
ones:
        xor ax, ax
.next:
        call getbit
        jnc .done
        inc ax
        cmp al, cl
        jb .next
.done:
        ret

; Shift CX more bits into AX.
getbits:
        call getbit
        rcl ax, 1
        loop getbits
        ret

; Next bit into CF. A used-up bit word is replaced at once from the input.
getbit:
        add bp, bp
        dec dl
        jnz bitret
startbits:
        xchg ax, bp
        lodsw
        xchg ax, bp
        mov dl, 16
bitret:
        ret

%if VLARGE
normsi:
        mov ax, si
        mov cl, 4
        shr ax, cl
        mov bx, ds
        add ax, bx
        mov ds, ax
        and si, 15
        ret
%endif

%if VCHECK
; Checksum of CX bytes at DS:SI into BX, from the seed.
cksum:
        mov bx, 1235h               ; patched: the seed
.next:
        lodsb
        add bl, al
        adc bl, 0
        add bh, bl
        adc bh, 0
        loop .next
        ret

corrupt:
        push cs
        pop ds
        mov dx, msg
        mov ah, 9
        int 21h
        mov ax, 4C03h
        int 21h
msg     db 'EXE corrupted', 13, 10, '$'
%endif

stub_end:
