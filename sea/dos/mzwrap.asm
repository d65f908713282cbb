; Wraps the module's image (a program linked at 100h that runs with CS = DS
; = the PSP) into an MZ executable, so that data appended to the file is not
; loaded and the file may pass 64 KB. The image is padded so the file is
; longer than 12000 bytes: the header search starts there.
;   nasm -f bin -DIMG=image.bin -o DOS.SEA mzwrap.asm
        bits 16
%defstr IMGFILE IMG
hdr:    db 'MZ'
        dw (img_end - hdr) % 512            ; bytes in the last page
        dw (img_end - hdr + 511) / 512      ; pages, header included
        dw 0                                ; relocations
        dw (img - hdr) / 16                 ; header paragraphs
        dw 1000h                            ; minalloc: a full 64 KB segment
        dw 0FFFFh                           ; maxalloc
        dw (img_end - img + 15) / 16        ; SS: behind the image
        dw 400h                             ; SP (the start-up moves it)
        dw 0                                ; checksum
        dw 100h                             ; IP
        dw 0FFF0h                           ; CS: -10h, the PSP
        dw 1Ch                              ; relocation table offset
        dw 0                                ; overlay number
        align 16, db 0
img:    incbin IMGFILE
%if ($ - hdr) < 12100
        times 12100 - ($ - hdr) db 0
%endif
img_end:
