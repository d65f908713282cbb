/* Start-up of the real-mode extraction module: one 64 KB segment for code,
 * data and stack (CS = DS = ES = SS = the PSP), the block shrunk to it so
 * that memory can be allocated, the BSS cleared; main's result is the exit
 * code. dos_exec runs a program and survives the DOS versions that do not
 * keep SS:SP across the call. */
        .code16
        .section .text.start,"ax"
        .globl _start
_start:
        mov %cs,%ax
        mov %ax,%ds
        mov %ax,%es
        cli
        mov %ax,%ss
        movl $0xFFFC,%esp
        sti
        cld
        mov $0x4a00,%ax
        mov $0x1000,%bx
        int $0x21
        mov $__bss_start,%di
        mov $_end,%cx
        sub %di,%cx
        xor %al,%al
        rep stosb
        calll main
        mov $0x4c,%ah
        int $0x21

/* int dos_exec(const char *program, const void *params): INT 21h 4B00h
 * with DS:DX = program and ES:BX = the parameter block; returns the DOS
 * error number, or 0. */
        .text
        .globl dos_exec
dos_exec:
        pushl %ebp
        movl %esp,%ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 8(%ebp),%edx
        movl 12(%ebp),%ebx
        mov %sp,%cs:saved_sp
        mov $0x4b00,%ax
        int $0x21
        mov %cs,%cx
        cli
        mov %cx,%ss
        mov %cs:saved_sp,%sp
        sti
        mov %cx,%ds
        mov %cx,%es
        cld
        jc 1f
        xor %ax,%ax
1:      movzwl %ax,%eax
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        retl

        .data
saved_sp:
        .word 0
