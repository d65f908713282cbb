/*
 * list.c -- a small doubly linked list with a sorted insert.
 *
 * The list keeps a sentinel node, so that insertion and removal never have
 * to test for the empty case.  All functions return 0 on success and a
 * negative error code on failure.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "list.h"

static int compare_names(const struct node *a, const struct node *b)
{
    return strcmp(a->name, b->name);
}

/* Creates an empty list; returns NULL when memory is short. */
struct list *list_create(void)
{
    struct list *list = (struct list *)malloc(sizeof(struct list));

    if (list == NULL)
        return NULL;
    list->head.next = &list->head;
    list->head.prev = &list->head;
    list->count = 0;
    return list;
}

/* Inserts a copy of name in sorted order. */
int list_insert(struct list *list, const char *name, long value)
{
    struct node *node, *pos;
    size_t length;

    if (list == NULL || name == NULL)
        return ERR_ARGUMENT;
    length = strlen(name);
    if (length >= MAX_NAME)
        return ERR_TOO_LONG;
    node = (struct node *)malloc(sizeof(struct node));
    if (node == NULL)
        return ERR_MEMORY;
    memcpy(node->name, name, length + 1);
    node->value = value;

    /* Walk to the first node that sorts after the new one. */
    for (pos = list->head.next; pos != &list->head; pos = pos->next) {
        if (compare_names(node, pos) < 0)
            break;
    }
    node->next = pos;
    node->prev = pos->prev;
    pos->prev->next = node;
    pos->prev = node;
    list->count++;
    return 0;
}

void list_print(const struct list *list, FILE *out)
{
    const struct node *pos;
    int i = 0;

    for (pos = list->head.next; pos != &list->head; pos = pos->next)
        fprintf(out, "%3d  %-20s %8ld\n", ++i, pos->name, pos->value);
    fprintf(out, "%d entries\n", list->count);
}

void list_destroy(struct list *list)
{
    struct node *pos, *next;

    if (list == NULL)
        return;
    for (pos = list->head.next; pos != &list->head; pos = next) {
        next = pos->next;
        free(pos);
    }
    free(list);
}

int main(int argc, char *argv[])
{
    struct list *list;
    int i;

    if (argc < 2) {
        fprintf(stderr, "usage: %s name [name ...]\n", argv[0]);
        return 1;
    }
    list = list_create();
    if (list == NULL) {
        fputs("out of memory\n", stderr);
        return 2;
    }
    for (i = 1; i < argc; i++) {
        if (list_insert(list, argv[i], (long)i * 100L) != 0) {
            fprintf(stderr, "cannot insert %s\n", argv[i]);
            break;
        }
    }
    list_print(list, stdout);
    list_destroy(list);
    return 0;
}
