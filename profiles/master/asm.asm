; COPYMEM.ASM -- copies and compares blocks of memory in real mode.
;
; Entry points follow the small-model C calling convention: arguments on the
; stack, result in AX, SI/DI/BP preserved.

        .MODEL  SMALL
        .CODE
        PUBLIC  _CopyBlock, _CompareBlock, _FillBlock

; void CopyBlock(void far *dst, void far *src, unsigned count)
_CopyBlock PROC NEAR
        push    bp
        mov     bp,sp
        push    si
        push    di
        push    ds
        push    es
        les     di,[bp+4]               ; destination
        lds     si,[bp+8]               ; source
        mov     cx,[bp+12]              ; byte count
        cld
        shr     cx,1                    ; whole words first
        rep     movsw
        adc     cx,cx                   ; the odd byte, if any
        rep     movsb
        pop     es
        pop     ds
        pop     di
        pop     si
        pop     bp
        ret
_CopyBlock ENDP

; int CompareBlock(void far *a, void far *b, unsigned count)
_CompareBlock PROC NEAR
        push    bp
        mov     bp,sp
        push    si
        push    di
        push    ds
        push    es
        lds     si,[bp+4]
        les     di,[bp+8]
        mov     cx,[bp+12]
        xor     ax,ax
        jcxz    @@done
        cld
        repe    cmpsb
        je      @@done
        mov     al,[si-1]
        sub     al,es:[di-1]
        cbw
@@done: pop     es
        pop     ds
        pop     di
        pop     si
        pop     bp
        ret
_CompareBlock ENDP

; void FillBlock(void far *dst, unsigned count, int value)
_FillBlock PROC NEAR
        push    bp
        mov     bp,sp
        push    di
        push    es
        les     di,[bp+4]
        mov     cx,[bp+8]
        mov     al,[bp+10]
        mov     ah,al
        cld
        shr     cx,1
        rep     stosw
        adc     cx,cx
        rep     stosb
        pop     es
        pop     di
        pop     bp
        ret
_FillBlock ENDP

; Prints the string at DS:DX (ending in '$') and waits for a key.
ShowAndWait PROC NEAR
        mov     ah,09h
        int     21h
        mov     ah,00h
        int     16h
        cmp     al,1Bh                  ; Esc?
        jne     @@key
        mov     ax,4C01h                ; end with exit code 1
        int     21h
@@key:  ret
ShowAndWait ENDP

        END
