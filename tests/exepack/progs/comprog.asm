; A .COM test program: greets, sums its data, writes a file, exits with a code.
;   -DTOTAL=bytes  exact file size (0: as built)  -DFILL=n  -DNOISE=n  -DCODE=exit code
cpu 8086
org 100h

start:
        mov si, 0
        mov bp, 0
        mov dx, hello
        call print
        ; sum the data from 'data' up to 'tail'
        mov bx, cs
        mov ax, data
        mov cl, 4
        shr ax, cl
        add bx, ax
        mov cx, (tail - data) / 16
        call sumparas
        push cs
        pop es
        mov di, result + 4
        mov ax, si
        call hex16
        inc di
        mov ax, bp
        call hex16
        mov dx, crlf
        call print
        push cs
        pop es
        mov dx, result
        mov cx, resultend - result
        call writefile
        mov ax, 4C00h + CODE
        int 21h

%include "lib.inc"

hello   db 'Hello from a .COM program', 13, 10, 'sums $'
crlf    db 13, 10, '$'
result  db 'SUM 0000 0000', 13, 10
resultend:

align 16, db 0
data:
        filler FILL
        noise NOISE, 4242
align 16, db 0
tail:
%if TOTAL
        times TOTAL - ($ - $$) db 0
%endif
