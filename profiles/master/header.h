/*
 * Declares a C interface to a doubly linked list of named long values, with a sentinel node inside
 * the list itself and negative codes for errors.
 */
#ifndef LIST_H
#define LIST_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stddef.h>

#define MAX_NAME        32
#define ERR_ARGUMENT    (-1)
#define ERR_TOO_LONG    (-2)
#define ERR_MEMORY      (-3)
#define ERR_NOT_FOUND   (-4)

#ifndef TRUE
#define TRUE  1
#define FALSE 0
#endif

typedef unsigned char  BYTE;
typedef unsigned short WORD;
typedef unsigned long  DWORD;
typedef int            BOOL;

/* The name is stored in the node, so its array bounds the length and needs no allocation of its
   own. */
struct node {
    struct node *next;
    struct node *prev;
    char name[MAX_NAME];
    long value;
};

struct list {
    struct node head;           /* sentinel: head.next is the first node */
    int count;
};

typedef struct {
    WORD  year;
    BYTE  month;
    BYTE  day;
    BYTE  hour;
    BYTE  minute;
    BYTE  second;
    BYTE  reserved;
} DATETIME;

extern struct list *list_create(void);
extern int  list_insert(struct list *list, const char *name, long value);
extern int  list_remove(struct list *list, const char *name);
extern void list_print(const struct list *list, FILE *out);
extern void list_destroy(struct list *list);
extern BOOL list_find(const struct list *list, const char *name, long *value);

/* Relies on count being kept in step with each insertion and removal. */
#define list_empty(l)   ((l)->count == 0)
#define list_first(l)   ((l)->head.next)
/* The chosen argument is evaluated twice, so MIN(i++, n) can advance i two times. */
#define MIN(a, b)       ((a) < (b) ? (a) : (b))
#define MAX(a, b)       ((a) > (b) ? (a) : (b))

#ifdef __cplusplus
}
#endif

#endif /* LIST_H */
