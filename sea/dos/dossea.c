/* DOS.SEA: the extraction module of self-extracting archives, a real-mode
 * DOS program (386 or later). It finds the configuration header behind its
 * own image, shows the banner and the menu, decodes the payload stream with
 * its own decoder and writes every file with its attributes and time,
 * across volume files. No C library: DOS calls through INT 21h.
 *
 * Memory: code, data and stack share the program's 64 KB segment; the
 * decoder's 64 KB ring window (FS), its decode tables (GS) and the 65,024
 * byte read buffer live in segments of their own. */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define SEARCH_START 12000UL
#define HEADER_SIZE 37
#define SEA_MAGIC 0xAC283746UL
#define FLAG_NAMES 0x01
#define READ_BUFFER 65024U
#define READ_PIECE 63488U
#define BANNER_PIECE 5000U
#define EXPECTED 1000000000UL
#define DEST_MAX 127

#define EXIT_QUIT 1
#define EXIT_NODIR 3
#define EXIT_DAMAGED 13

static const char marker[] = "KRXSFX Header";
static const char names_entry[] = "K$~NAMES.TXT";

/* The compiler may call these for loops and copies. */
void *memset(void *d, int c, unsigned long n) {
  u8 *p = d;
  while (n--) *p++ = (u8)c;
  return d;
}
void *memcpy(void *d, const void *s, unsigned long n) {
  u8 *p = d;
  const u8 *q = s;
  while (n--) *p++ = *q++;
  return d;
}
void *memmove(void *d, const void *s, unsigned long n) {
  u8 *p = d;
  const u8 *q = s;
  if (p < q) {
    while (n--) *p++ = *q++;
  } else {
    while (n--) p[n] = q[n];
  }
  return d;
}

/* ---- DOS calls ---- */

static int carry_ax(u16 ax, u8 cf, u16 *out) {
  if (cf) return ax ? ax : 1;
  if (out) *out = ax;
  return 0;
}

static int dos_open(const char *name, u16 mode, u16 *handle) {
  u16 ax = 0x3D00 | mode;
  u8 cf;
  __asm__ volatile("int $0x21; setc %1" : "+a"(ax), "=qm"(cf) : "d"(name) : "cc", "memory");
  return carry_ax(ax, cf, handle);
}

static int dos_create(const char *name, u16 *handle) {
  u16 ax = 0x3C00;
  u8 cf;
  __asm__ volatile("int $0x21; setc %1" : "+a"(ax), "=qm"(cf) : "c"(0), "d"(name) : "cc", "memory");
  return carry_ax(ax, cf, handle);
}

static void dos_close(u16 handle) {
  u16 ax = 0x3E00;
  __asm__ volatile("int $0x21" : "+a"(ax) : "b"(handle) : "cc", "memory");
}

/* Reads into seg:off; *got receives the count. */
static int dos_read_far(u16 handle, u16 seg, u16 off, u16 count, u16 *got) {
  u16 ax = 0x3F00;
  u8 cf;
  __asm__ volatile("pushw %%ds; mov %%si,%%ds; int $0x21; popw %%ds; setc %1"
                   : "+a"(ax), "=qm"(cf)
                   : "b"(handle), "c"(count), "S"(seg), "d"(off)
                   : "cc", "memory");
  return carry_ax(ax, cf, got);
}

static int dos_write_far(u16 handle, u16 seg, u16 off, u16 count, u16 *put) {
  u16 ax = 0x4000;
  u8 cf;
  __asm__ volatile("pushw %%ds; mov %%si,%%ds; int $0x21; popw %%ds; setc %1"
                   : "+a"(ax), "=qm"(cf)
                   : "b"(handle), "c"(count), "S"(seg), "d"(off)
                   : "cc", "memory");
  return carry_ax(ax, cf, put);
}

static u16 data_segment(void) {
  u16 ds;
  __asm__ volatile("mov %%ds,%0" : "=r"(ds));
  return ds;
}

static int dos_read(u16 handle, void *buffer, u16 count, u16 *got) {
  return dos_read_far(handle, data_segment(), (u16)(u32)buffer, count, got);
}

static int dos_write(u16 handle, const void *buffer, u16 count) {
  u16 put;
  return dos_write_far(handle, data_segment(), (u16)(u32)buffer, count, &put);
}

/* Moves the position; *pos receives the new one. */
static int dos_seek(u16 handle, u32 offset, u8 whence, u32 *pos) {
  u16 ax = 0x4200 | whence, dx = (u16)offset;
  u8 cf;
  __asm__ volatile("int $0x21; setc %2"
                   : "+a"(ax), "+d"(dx), "=qm"(cf)
                   : "b"(handle), "c"((u16)(offset >> 16))
                   : "cc", "memory");
  if (cf) return ax;
  if (pos) *pos = ((u32)dx << 16) | ax;
  return 0;
}

static int dos_get_attr(const char *name, u16 *attr) {
  u16 ax = 0x4300, cx = 0;
  u8 cf;
  __asm__ volatile("int $0x21; setc %2" : "+a"(ax), "+c"(cx), "=qm"(cf) : "d"(name) : "cc", "memory");
  if (cf) return ax;
  *attr = cx;
  return 0;
}

static void dos_set_attr(const char *name, u16 attr) {
  u16 ax = 0x4301;
  __asm__ volatile("int $0x21" : "+a"(ax) : "c"(attr), "d"(name) : "cc", "memory");
}

static void dos_set_time(u16 handle, u16 date, u16 time) {
  u16 ax = 0x5701;
  __asm__ volatile("int $0x21" : "+a"(ax) : "b"(handle), "c"(time), "d"(date) : "cc", "memory");
}

static int dos_mkdir(const char *name) {
  u16 ax = 0x3900;
  u8 cf;
  __asm__ volatile("int $0x21; setc %1" : "+a"(ax), "=qm"(cf) : "d"(name) : "cc", "memory");
  return carry_ax(ax, cf, 0);
}

static u16 dos_alloc(u16 paragraphs) {
  u16 ax = 0x4800;
  u8 cf;
  __asm__ volatile("int $0x21; setc %1" : "+a"(ax), "=qm"(cf) : "b"(paragraphs) : "cc", "memory");
  return cf ? 0 : ax;
}

static void dos_free(u16 seg) {
  u16 ax = 0x4900;
  __asm__ volatile("pushw %%es; mov %%dx,%%es; int $0x21; popw %%es" : "+a"(ax) : "d"(seg) : "cc", "memory");
}

/* A key without echo (DOS console input: redirected input answers it). */
static int dos_key(void) {
  u16 ax = 0x0700;
  __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
  return ax & 0xFF;
}

static void __attribute__((noreturn)) dos_exit(u8 code) {
  u16 ax = 0x4C00 | code;
  __asm__ volatile("int $0x21" : : "a"(ax) : "memory");
  for (;;) {
  }
}

extern int dos_exec(const char *program, const void *params);

/* ---- far memory ---- */

static void set_fs(u16 seg) { __asm__ volatile("mov %0,%%fs" ::"r"(seg)); }
static void set_gs(u16 seg) { __asm__ volatile("mov %0,%%gs" ::"r"(seg)); }

static u8 peek(u16 seg, u16 off) {
  u8 v;
  __asm__ volatile("pushw %%es; mov %1,%%es; movb %%es:(%%bx),%0; popw %%es" : "=q"(v) : "r"(seg), "b"(off));
  return v;
}

/* Copies count bytes from seg:off into the data segment. */
static void copy_from_far(void *to, u16 seg, u16 off, u16 count) {
  __asm__ volatile("pushw %%ds; mov %%ax,%%ds; rep movsb; popw %%ds"
                   : "+S"(off), "+D"(to), "+c"(count)
                   : "a"(seg)
                   : "memory");
}

/* ---- text ---- */

static u16 str_len(const char *s) {
  u16 n = 0;
  while (s[n]) n++;
  return n;
}

static void say(const char *s) { dos_write(1, s, str_len(s)); }

static void say_char(char c) { dos_write(1, &c, 1); }

static void say_number(u32 v) {
  char b[12];
  int i = 11;
  b[i] = 0;
  do {
    b[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  say(b + i);
}

static void str_copy(char *to, const char *from, u16 max) {
  u16 i = 0;
  while (from[i] && i + 1 < max) {
    to[i] = from[i];
    i++;
  }
  to[i] = 0;
}

static void str_cat(char *to, const char *from, u16 max) {
  u16 n = str_len(to);
  str_copy(to + n, from, (u16)(max - n));
}

static int str_eq(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

static char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }

static void __attribute__((noreturn)) fatal(int code, const char *message) {
  dos_write(2, "\nFATAL ERROR: ", 14);
  dos_write(2, message, str_len(message));
  dos_write(2, "\n", 1);
  dos_exit((u8)code);
}

static void __attribute__((noreturn)) quit(void) {
  say("Quit...\n");
  dos_exit(EXIT_QUIT);
}

static const char clear_line[] =
    "\r                                                                        \r";
static const char enter_symbol[] = "\x11\xc4\xc4\xd9";

static void box_line(char left, char fill, char right) {
  char line[78];
  int i;
  line[0] = left;
  for (i = 1; i < 74; i++) line[i] = fill;
  line[74] = right;
  line[75] = '\n';
  line[76] = 0;
  say(line);
}

static void box_text(const char *text) {
  char line[78];
  int i = 0, n = str_len(text);
  line[0] = '\xba';
  line[1] = ' ';
  for (i = 0; i < 72; i++) line[2 + i] = i < n ? text[i] : ' ';
  line[74] = '\xba';
  line[75] = '\n';
  line[76] = 0;
  say(line);
}

/* ---- the program's own path and arguments ---- */

static char program_path[128];
static char comspec[128];
static char tail[130];
static char *args[16];
static int arg_count;

static void read_environment(void) {
  u16 psp = data_segment();
  u16 env = (u16)(peek(psp, 0x2C) | (peek(psp, 0x2D) << 8));
  u16 at = 0, i;
  /* NAME=value strings up to an empty one, then a count word and the path. */
  while (peek(env, at)) {
    char var[140];
    for (i = 0; i < sizeof var - 1 && peek(env, (u16)(at + i)); i++) var[i] = (char)peek(env, (u16)(at + i));
    var[i] = 0;
    if (var[0] == 'C' && var[1] == 'O' && var[2] == 'M' && var[3] == 'S' && var[4] == 'P' && var[5] == 'E' &&
        var[6] == 'C' && var[7] == '=')
      str_copy(comspec, var + 8, sizeof comspec);
    while (peek(env, at)) at++;
    at++;
  }
  at += 3;
  for (i = 0; i < sizeof program_path - 1 && peek(env, (u16)(at + i)); i++)
    program_path[i] = (char)peek(env, (u16)(at + i));
  program_path[i] = 0;
  /* The command tail, split at blanks. */
  {
    u16 n = peek(psp, 0x80);
    char *p = tail;
    copy_from_far(tail, psp, 0x81, n);
    tail[n] = 0;
    while (*p && arg_count < 16) {
      while (*p == ' ' || *p == '\t' || *p == '\r') *p++ = 0;
      if (!*p) break;
      args[arg_count++] = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\r') p++;
    }
  }
}

/* ---- volumes ---- */

static u16 volume = 0xFFFF;
static u16 read_seg, window_seg, table_seg;
static u16 read_at, read_end;
static u16 next_volume = 1;
static u16 extra_volumes;

static void open_next_volume(void) {
  char name[132];
  u16 n = str_len(program_path), dot = n, i;
  for (i = 0; i < n; i++) {
    if (program_path[i] == '.') dot = i;
    if (program_path[i] == '\\') dot = n;
  }
  str_copy(name, program_path, sizeof name);
  if (dot == n) {
    name[n] = '.';
    dot = n;
  }
  name[dot + 1] = (char)('0' + next_volume / 100 % 10);
  name[dot + 2] = (char)('0' + next_volume / 10 % 10);
  name[dot + 3] = (char)('0' + next_volume % 10);
  name[dot + 4] = 0;
  next_volume++;
  dos_close(volume);
  while (dos_open(name, 0, &volume) != 0) {
    int key;
    say("(next disk)\nInsert next disk and press [Enter ");
    say(enter_symbol);
    say("], or press [Q] to quit...");
    for (;;) {
      key = upper((char)dos_key());
      if (key == 13) break;
      if (key == 'Q' || key == 26) { /* Ctrl-Z: redirected input has ended */
        say(clear_line);
        quit();
      }
    }
    say(clear_line);
  }
}

/* Fills the read buffer with the next bytes of the payload; 0 at its end. */
static u16 fill_read_buffer(void) {
  u16 done = 0;
  while (done < READ_PIECE) {
    u16 got = 0;
    int rc = dos_read_far(volume, read_seg, done, (u16)(READ_PIECE - done), &got);
    if (rc) fatal(rc, "Unable to read from file");
    done = (u16)(done + got);
    if (done == READ_PIECE || next_volume > extra_volumes) break;
    open_next_volume();
  }
  read_at = 0;
  read_end = done;
  return done;
}

/* ---- the bit reader ---- */

static u8 inbuf[1024];
static u16 in_at, in_end;
static u32 bits;      /* the next bits, most significant first */
static int bit_count; /* valid bits in bits */
static int stream_end;

static u8 next_byte(void) {
  if (in_at == in_end) {
    u16 n;
    in_at = in_end = 0;
    if (read_at == read_end && !fill_read_buffer()) {
      stream_end = 1;
      return 0;
    }
    n = (u16)(read_end - read_at);
    if (n > sizeof inbuf) n = sizeof inbuf;
    copy_from_far(inbuf, read_seg, read_at, n);
    read_at = (u16)(read_at + n);
    in_end = n;
  }
  return inbuf[in_at++];
}

static void need_bits(int n) {
  while (bit_count < n) {
    u32 lo = next_byte();
    u32 word = lo | ((u32)next_byte() << 8);
    bits |= word << (16 - bit_count);
    bit_count += 16;
  }
}

static u16 peek13(void) {
  need_bits(13);
  return (u16)(bits >> 19);
}

static void skip_bits(int n) {
  bits <<= n;
  bit_count -= n;
}

static u16 get_bits(int n) {
  u16 v;
  need_bits(16);
  v = (u16)(bits >> (32 - n));
  skip_bits(n);
  return v;
}

/* ---- Huffman tables (in the table segment) ---- */

#define MAIN_SYMS 0x0000U   /* 8192 u16 */
#define MAIN_LENS 0x4000U   /* 8192 u8 */
#define LEN_SYMS 0x6000U    /* 8192 u16 */
#define LEN_LENS 0xA000U    /* 8192 u8 */

static u8 previous[344];
static u8 lengths[344];

static const u8 transition[14][14] = {
    {0, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},   {3, 2, 4, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {4, 3, 5, 2, 6, 1, 7, 8, 9, 10, 11, 12, 13, 0},   {5, 4, 6, 3, 7, 2, 8, 1, 9, 10, 11, 12, 13, 0},
    {6, 5, 7, 4, 8, 3, 9, 2, 10, 1, 11, 12, 13, 0},   {7, 6, 8, 5, 9, 4, 10, 3, 11, 2, 12, 1, 13, 0},
    {8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 0, 1},   {9, 8, 10, 7, 11, 6, 12, 5, 13, 4, 0, 3, 2, 1},
    {10, 9, 11, 8, 12, 7, 13, 6, 0, 5, 4, 3, 2, 1},   {11, 10, 12, 9, 13, 8, 0, 7, 6, 5, 4, 3, 2, 1},
    {12, 11, 13, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1},   {13, 12, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
};

static void default_lengths(u8 *out) {
  int i;
  for (i = 0; i < 344; i++) {
    u8 l;
    if (i < 32) l = (i == 10 || i == 12) ? 7 : 9;
    else if (i == 32) l = 7;
    else if (i < 128) l = (i == 46 || i == 58 || i == 92) ? 7 : 8;
    else if (i < 256) l = 10;
    else if (i < 272) l = 6;
    else if (i < 284) l = 7;
    else if (i < 290) l = 8;
    else if (i < 300) l = 9;
    else if (i < 316) l = 10;
    else if (i < 325) l = 4;
    else if (i < 334) l = 5;
    else l = 6;
    out[i] = l;
  }
}

/* Fills a decode table: symbols at syms, lengths at lens (0 = no code). */
static void build_table(const u8 *lens_in, int n, u16 syms, u16 lens) {
  u8 __seg_gs *t8 = 0;
  u16 __seg_gs *t16 = 0;
  u32 at = 0;
  int length, s;
  for (at = 0; at < 8192; at++) t8[lens + at] = 0;
  at = 0;
  for (length = 1; length <= 13; length++) {
    u32 span = 1UL << (13 - length);
    for (s = 0; s < n; s++) {
      u32 k;
      if (lens_in[s] != length) continue;
      if (at + span > 8192) return; /* over-full: damaged */
      for (k = 0; k < span; k++) {
        t16[(syms >> 1) + at + k] = (u16)s;
        t8[lens + at + k] = (u8)length;
      }
      at += span;
    }
  }
}

/* Decodes a symbol with a table; -1 for a code the table does not hold. */
static int decode(u16 syms, u16 lens) {
  u8 __seg_gs *t8 = 0;
  u16 __seg_gs *t16 = 0;
  u16 index = peek13();
  u8 length = t8[lens + index];
  if (!length) return -1;
  skip_bits(length);
  return t16[(syms >> 1) + index];
}

/* The block's code lengths; 0 when the section is damaged. */
static int read_code_lengths(void) {
  u8 cl[15];
  u8 symbols[344];
  u16 list[344];
  int count = 0, i, f, got = 0, last = 0;
  if (!get_bits(1)) {
    default_lengths(previous);
    for (i = 0; i < 344; i++) lengths[i] = previous[i];
    return 1;
  }
  f = get_bits(2);
  if (f & 1) {
    for (i = 0; i < 32; i++) list[count++] = (u16)i;
  } else {
    list[count++] = 9;
    list[count++] = 10;
    list[count++] = 12;
    list[count++] = 13;
  }
  for (i = 32; i < 128; i++) list[count++] = (u16)i;
  if (f & 2)
    for (i = 128; i < 256; i++) list[count++] = (u16)i;
  for (i = 256; i < 344; i++) list[count++] = (u16)i;
  for (i = 0; i < 15; i++) cl[i] = (u8)get_bits(3);
  build_table(cl, 15, MAIN_SYMS, MAIN_LENS);
  while (got < count) {
    int s = decode(MAIN_SYMS, MAIN_LENS);
    if (s < 0 || s > 14 || stream_end) return 0;
    if (s == 14) {
      int c = decode(MAIN_SYMS, MAIN_LENS), k;
      if (c < 0 || c > 14) return 0;
      for (k = 0; k < c + 5; k++) {
        if (got >= count) return 0;
        symbols[got++] = (u8)last;
      }
    } else {
      symbols[got++] = (u8)s;
      last = s;
    }
  }
  for (i = 0; i < 344; i++) lengths[i] = 0;
  for (i = 0; i < count; i++) {
    u16 e = list[i];
    if (symbols[i] > 13 || previous[e] > 13) return 0;
    lengths[e] = transition[previous[e]][symbols[i]];
  }
  for (i = 0; i < 344; i++) previous[i] = lengths[i];
  return 1;
}

/* ---- the payload's records ---- */

static char destination[DEST_MAX + 2];
static u8 mode; /* 0 ask, 1 always, 255 never */
static u32 file_count;
static u8 header_flags;

static u8 record[256];
static u16 record_length, record_got;
static int state; /* 0 length byte, 1 record, 2 data */
static u32 entry_length, remaining, entries_begun, entries_done;
static u16 entry_attr, entry_date, entry_time;
static u32 entry_check;
static char entry_name[256];
static char out_path[400];
static u16 out_handle;
static int skipped, in_names;
static u16 sum_value, sum_odd;

static void checksum_far(u16 seg, u16 off, u16 n) {
  u16 i = 0;
  if (!n) return;
  if (sum_odd) {
    sum_value ^= (u16)(peek(seg, off) << 8);
    sum_odd = 0;
    i = 1;
  }
  for (; i + 1 < n; i += 2) sum_value ^= (u16)(peek(seg, (u16)(off + i)) | (peek(seg, (u16)(off + i + 1)) << 8));
  if (i < n) {
    sum_value ^= peek(seg, (u16)(off + i));
    sum_odd = 1;
  }
}

static int file_exists(const char *path) {
  u16 h;
  if (dos_open(path, 0, &h)) return 0;
  dos_close(h);
  return 1;
}

static int directory_exists(const char *path) {
  u16 attr = 0;
  if (path[0] == '.' && path[1] == 0) return 1;
  return dos_get_attr(path, &attr) == 0 && (attr & 0x10);
}

static void make_directory(char *path) {
  int cut = -1, i;
  if (directory_exists(path) || dos_mkdir(path) == 0) return;
  for (i = 0; path[i]; i++)
    if (path[i] == '\\' && (i == 0 || path[i - 1] != ':')) cut = i;
  if (cut > 0) {
    path[cut] = 0;
    if (!directory_exists(path)) {
      make_directory(path);
      path[cut] = '\\';
      if (dos_mkdir(path) == 0) return;
    }
    path[cut] = '\\';
  }
  fatal(EXIT_NODIR, "Cannot create directory");
}

static int create_output(void) {
  int rc = dos_create(out_path, &out_handle);
  if (!rc) return 0;
  dos_set_attr(out_path, 0x20);
  return dos_create(out_path, &out_handle);
}

/* A path below the destination: no drive, no leading '\\', no "." or ".."
 * part, no control characters. */
static int safe_name(const char *p) {
  int start = 1;
  if (!*p || *p == '\\') return 0;
  for (; *p; p++) {
    if ((u8)*p < 32 || *p == ':' || *p == '/' || *p == 127) return 0;
    if (start && p[0] == '.' && (p[1] == 0 || p[1] == '\\' || (p[1] == '.' && (p[2] == 0 || p[2] == '\\'))))
      return 0;
    if (start && *p == '\\') return 0; /* an empty part */
    start = *p == '\\';
  }
  return !start;
}

static void begin_entry(void) {
  u16 n = (u16)(record_length - 14), i;
  entry_attr = (u16)(record[0] | (record[1] << 8));
  entry_date = (u16)(record[2] | (record[3] << 8));
  entry_time = (u16)(record[4] | (record[5] << 8));
  entry_check = record[6] | ((u32)record[7] << 8) | ((u32)record[8] << 16) | ((u32)record[9] << 24);
  entry_length = record[10] | ((u32)record[11] << 8) | ((u32)record[12] << 16) | ((u32)record[13] << 24);
  for (i = 0; i < n; i++) entry_name[i] = (char)record[14 + i];
  entry_name[n] = 0;
  remaining = entry_length;
  sum_value = 0;
  sum_odd = 0;
  in_names = entries_begun++ == 0 && (header_flags & FLAG_NAMES) && str_eq(entry_name, names_entry);
  if (in_names) {
    skipped = 1; /* the list of real names is for hosts with long names */
    return;
  }
  if (!safe_name(entry_name)) fatal(EXIT_DAMAGED, "Self extracting archive is damaged");
  str_copy(out_path, destination, sizeof out_path);
  str_cat(out_path, entry_name, sizeof out_path);
  skipped = 0;
  if (file_exists(out_path)) {
    if (mode == 255) {
      skipped = 1;
    } else if (mode == 0) {
      int key = 0;
      say("Overwrite '");
      say(out_path);
      say("' (Yes/No/Always/nEver/Quit) ? ");
      while (key != 'Y' && key != 'N' && key != 'A' && key != 'E' && key != 'Q') {
        key = upper((char)dos_key());
        if (key == 26) key = 'Q'; /* redirected input has ended */
      }
      say(clear_line);
      if (key == 'Q') quit();
      if (key == 'A') mode = 1;
      if (key == 'E') mode = 255;
      skipped = key == 'N' || key == 'E';
    }
  }
  if (!skipped) {
    int rc = create_output();
    if (rc) {
      int cut = -1;
      for (i = 0; out_path[i]; i++)
        if (out_path[i] == '\\') cut = i;
      if (cut > 0 && out_path[cut - 1] != ':') {
        out_path[cut] = 0;
        make_directory(out_path);
        out_path[cut] = '\\';
      }
      rc = create_output();
      if (rc) fatal(rc, "Unable to write to file");
    }
  }
}

static void end_entry(void) {
  u32 length = 0;
  u16 check_hi;
  if (in_names) {
    in_names = 0;
    entries_done++;
    return;
  }
  say(skipped ? "\rSkipping " : "\rExtracting ");
  say(entry_name);
  say(" ");
  if (!skipped) {
    dos_set_time(out_handle, entry_date, entry_time);
    dos_seek(out_handle, 0, 2, &length);
    dos_close(out_handle);
    dos_set_attr(out_path, entry_attr);
    sum_value ^= 0xA55A;
    check_hi = (u16)((length >> 16) + sum_value);
    if (length != entry_length || (u16)length != (u16)entry_check || check_hi != (u16)(entry_check >> 16))
      fatal(EXIT_DAMAGED, "Self extracting archive is damaged");
  }
  say("OK   \n");
  entries_done++;
}

static void progress(void) {
  u32 percent = entry_length < 0x1000000UL ? 100 - remaining * 100 / entry_length
                                           : 100 - (remaining >> 8) * 100 / (entry_length >> 8);
  say(skipped ? "\rSkipping " : "\rExtracting ");
  say(entry_name);
  say(" ");
  if (percent < 10) say_char('0');
  say_number(percent);
  say("% ");
}

/* Takes a decoded piece of the window (seg:off, n bytes). */
static void sea_output(u16 seg, u16 off, u16 n) {
  while (n) {
    if (state == 0) {
      record_length = peek(seg, off);
      off++;
      n--;
      record_got = 0;
      if (record_length < 15) fatal(EXIT_DAMAGED, "Self extracting archive is damaged");
      state = 1;
    } else if (state == 1) {
      u16 take = (u16)(record_length - record_got);
      if (take > n) take = n;
      copy_from_far(record + record_got, seg, off, take);
      record_got = (u16)(record_got + take);
      off = (u16)(off + take);
      n = (u16)(n - take);
      if (record_got == record_length) {
        begin_entry();
        state = 2;
        if (entry_length == 0) {
          end_entry();
          state = 0;
        }
      }
    } else {
      u16 take = remaining < n ? (u16)remaining : n;
      if (!skipped) {
        u16 put = 0;
        int rc = dos_write_far(out_handle, seg, off, take, &put);
        if (rc) fatal(rc, "Write failed");
      }
      checksum_far(seg, off, take);
      off = (u16)(off + take);
      n = (u16)(n - take);
      remaining -= take;
      if (remaining) {
        if (!in_names) progress();
      } else {
        end_entry();
        state = 0;
      }
    }
  }
}

/* ---- the decoder ---- */

static u32 written;

/* Hands window bytes [from, from + n) on, as one piece. */
static void write_window(u16 from, u32 n) {
  if (written + n > EXPECTED) n = EXPECTED - written;
  if (n == 0) return;
  sea_output(window_seg, from, (u16)n);
  written += n;
}

static void decompress(void) {
  u8 __seg_fs *w = 0;
  u8 __seg_gs *t8 = 0;
  u16 __seg_gs *t16 = 0;
  u16 pos = 512, half = 0, skip = 512;
  u32 i;
  for (i = 0; i < 512; i++) w[i] = 0; /* master 1: 512 zero bytes */
  default_lengths(previous);
  for (;;) {
    if (!get_bits(1) || stream_end) break;
    if (!read_code_lengths()) break;
    build_table(lengths, 316, MAIN_SYMS, MAIN_LENS);
    build_table(lengths + 316, 28, LEN_SYMS, LEN_LENS);
    for (;;) {
      u16 index = peek13();
      u8 length = t8[MAIN_LENS + index];
      u16 sym;
      if (!length || stream_end) goto done;
      skip_bits(length);
      sym = t16[(MAIN_SYMS >> 1) + index];
      if (sym < 256) {
        w[pos++] = (u8)sym;
      } else {
        u32 distance;
        u16 ls, count, from;
        int l;
        if (sym <= 270) distance = sym - 255;
        else if (sym <= 285) distance = (u32)(sym - 270) * 16 + get_bits(4);
        else if (sym <= 300) distance = (u32)(sym - 285) * 256 + get_bits(8);
        else distance = (u32)(sym - 300) * 4096 + get_bits(12);
        index = peek13();
        l = t8[LEN_LENS + index];
        if (!l) goto done;
        skip_bits(l);
        ls = t16[(LEN_SYMS >> 1) + index];
        if (ls < 8) count = (u16)(ls + 3);
        else if (ls < 16) count = (u16)(11 + 2 * (ls - 8) + get_bits(1));
        else if (ls < 24) count = (u16)(27 + 8 * (ls - 16) + get_bits(3));
        else if (ls == 24) count = (u16)(91 + get_bits(6));
        else if (ls == 25) count = (u16)(155 + get_bits(9));
        else if (ls == 26) count = (u16)(667 + get_bits(11));
        else count = (u16)(2715 + (get_bits(7) << 8) + get_bits(8));
        if (distance == 64001UL) break; /* end of the block */
        if (count > 32768U) goto done;  /* damaged: longer than any match */
        from = (u16)(pos - distance);
        while (count--) w[pos++] = w[from++];
      }
      if ((pos & 0x8000) != (half ? 0x8000 : 0)) {
        /* The half just completed goes out. */
        u16 start = half ? 0x8000 : 0;
        if (skip >= 0x8000) {
          skip -= 0x8000;
        } else {
          write_window((u16)(start + skip), 0x8000UL - skip);
          skip = 0;
        }
        half = !half;
        if (written >= EXPECTED) return;
      }
    }
  }
done:
  {
    u16 start = half ? 0x8000 : 0;
    u16 used = (u16)(pos - start);
    if (used > skip) write_window((u16)(start + skip), (u32)(used - skip));
  }
}

/* ---- the program ---- */

static void find_header(u32 *header_at, u8 *header) {
  u8 buf[8192 + 64];
  u32 buffer_start = SEARCH_START, next_read;
  u16 valid = 0, got = 0, keep, pos;
  int rc;
  if (dos_seek(volume, SEARCH_START, 0, 0) == 0) {
    rc = dos_read(volume, buf, 8192, &got);
    if (rc) fatal(rc, "Unable to read from file");
  }
  valid = got;
  next_read = buffer_start + valid;
  for (;;) {
    for (pos = 0; pos + HEADER_SIZE <= valid; pos++) {
      u16 k;
      for (k = 0; k < 13 && buf[pos + k] == (u8)marker[k]; k++) {
      }
      if (k == 13 && buf[pos + 29] == 0x46 && buf[pos + 30] == 0x37 && buf[pos + 31] == 0x28 &&
          buf[pos + 32] == 0xAC) {
        for (k = 0; k < HEADER_SIZE; k++) header[k] = buf[pos + k];
        *header_at = buffer_start + pos;
        return;
      }
    }
    keep = valid < 256 ? valid : 256;
    for (pos = 0; pos < keep; pos++) buf[pos] = buf[valid - keep + pos];
    buffer_start += valid - keep;
    got = 0;
    if (dos_seek(volume, next_read, 0, 0) == 0) {
      rc = dos_read(volume, buf + keep, 7936, &got);
      if (rc) fatal(rc, "Unable to read from file");
    }
    if (!got) fatal(EXIT_DAMAGED, "Unable to find configuration Header");
    next_read += got;
    valid = (u16)(keep + got);
  }
}

static void show_banner(u32 header_at, u16 banner_length) {
  u32 left = banner_length;
  char piece[512];
  box_line('\xc9', '\xcd', '\xbb');
  box_text("KARVEX self-extracting archive, DOS extraction module 1.0");
  if (!banner_length) return;
  if (dos_seek(volume, header_at - banner_length, 0, 0)) fatal(EXIT_QUIT, "Unable to read from file");
  while (left) {
    u16 got = 0, want = left < sizeof piece ? (u16)left : (u16)sizeof piece;
    int rc = dos_read(volume, piece, want, &got);
    if (rc || !got) fatal(rc ? rc : EXIT_QUIT, "Unable to read from file");
    dos_write(1, piece, got);
    left -= got;
  }
}

static int is_option(const char *a) { return a[0] == '/' || a[0] == '-'; }
static int overwrite_letter(char c) { return c == 'o' || c == 'O' || c == 'f' || c == 'F'; }

static void choose_destination(void) {
  int n;
  if (arg_count >= 1 && args[0][0] && args[0][1] == '?') {
    box_line('\xc8', '\xcd', '\xbc');
    say("\nUsage: ");
    say(program_path);
    say(" [-o] destination-directory\n\n");
    say("     use -o to always overwrite files (no questions asked)\n");
    say("     use . to make the current directory the destination directory\n");
    dos_exit(EXIT_QUIT);
  }
  if (arg_count >= 1 && !is_option(args[0])) {
    str_copy(destination, args[0], DEST_MAX + 1);
    box_line('\xc8', '\xcd', '\xbc');
  } else if (arg_count == 2) {
    str_copy(destination, args[1], DEST_MAX + 1);
    box_line('\xc8', '\xcd', '\xbc');
  } else {
    char row[80];
    box_line('\xcc', '\xcd', '\xb9');
    box_text("Press");
    str_copy(row, "  Enter ", sizeof row);
    str_cat(row, enter_symbol, sizeof row);
    str_cat(row, "   to extract files to the current directory", sizeof row);
    box_text(row);
    box_text("  Spacebar   to extract files to a specified directory (prompt)");
    box_text("  Escape     to extract nothing (quit)");
    box_line('\xc8', '\xcd', '\xbc');
    for (;;) {
      int key = dos_key();
      if (key == 27 || key == 26) quit();
      if (key == 13) break;
      if (key == 32) {
        u16 len = 0;
        say("Directory for extracted files ? ");
        for (;;) {
          int c = dos_key();
          if (c == 13 || c == 10 || c == 26) break;
          if (c == 8) {
            if (len) {
              len--;
              say("\b \b");
            }
            continue;
          }
          if (len < DEST_MAX) {
            destination[len++] = (char)c;
            say_char((char)c);
          }
        }
        destination[len] = 0;
        say("\n");
        break;
      }
    }
  }
  for (n = 0; destination[n]; n++) destination[n] = upper(destination[n]);
  if (destination[0] == '.' && destination[1] == 0) destination[0] = 0;
  n = str_len(destination);
  if (n && destination[n - 1] != '\\' && destination[n - 1] != ':') {
    destination[n] = '\\';
    destination[n + 1] = 0;
  }
  if ((arg_count >= 1 && is_option(args[0]) && overwrite_letter(args[0][1])) ||
      (arg_count == 2 && args[1][0] && overwrite_letter(args[1][1])))
    mode = 1;
}

/* Runs a command line through the command interpreter (COMSPEC /c). */
static void run_command(const char *line) {
  static char cmd_tail[132];
  static u16 block[7];
  u16 n;
  if (!comspec[0] || str_len(line) > 120) return;
  str_copy(cmd_tail + 1, " /c ", sizeof cmd_tail - 2);
  str_cat(cmd_tail + 1, line, sizeof cmd_tail - 2);
  n = str_len(cmd_tail + 1);
  cmd_tail[0] = (char)n;
  cmd_tail[1 + n] = '\r';
  block[0] = 0; /* our environment */
  block[1] = (u16)(u32)cmd_tail;
  block[2] = data_segment();
  block[3] = 0x5C;
  block[4] = data_segment();
  block[5] = 0x6C;
  block[6] = data_segment();
  dos_exec(comspec, block);
}

int main(void) {
  u8 header[HEADER_SIZE];
  u32 header_at = 0;
  u16 banner_length;
  char start[300], cleanup[300];
  int rc;
  read_environment();
  rc = dos_open(program_path, 0, &volume);
  if (rc) fatal(rc, "Unable to read from file");
  find_header(&header_at, header);
  header_flags = header[14];
  extra_volumes = (u16)(header[19] | (header[20] << 8));
  file_count = header[21] | ((u32)header[22] << 8) | ((u32)header[23] << 16) | ((u32)header[24] << 24);
  banner_length = (u16)(header[35] | (header[36] << 8));
  show_banner(header_at, banner_length);
  choose_destination();
  str_copy(start, destination, sizeof start);
  str_cat(start, "SEASTART ", sizeof start);
  str_cat(start, destination, sizeof start);
  str_copy(cleanup, "DEL ", sizeof cleanup);
  str_cat(cleanup, destination, sizeof cleanup);
  str_cat(cleanup, "SEASTART.* > NUL", sizeof cleanup);
  say("There are ");
  say_number((header_flags & FLAG_NAMES) && file_count ? file_count - 1 : file_count);
  say(" files in this archive\n");

  window_seg = dos_alloc(0x1000);
  table_seg = dos_alloc(0x0C00);
  read_seg = dos_alloc((READ_BUFFER + 15) / 16);
  if (!window_seg || !table_seg || !read_seg) {
    say("Internal error\n");
    dos_exit(EXIT_QUIT);
  }
  set_fs(window_seg);
  set_gs(table_seg);
  if (dos_seek(volume, header_at + HEADER_SIZE, 0, 0)) fatal(EXIT_QUIT, "Unable to read from file");
  decompress();
  dos_close(volume);
  if (state != 0 || entries_done != file_count) fatal(EXIT_DAMAGED, "Self extracting archive is damaged");
  say("Everything went OK\n");
  dos_free(read_seg);
  dos_free(table_seg);
  dos_free(window_seg);
  if (header[33] == 1) {
    run_command(start);
    run_command(cleanup);
  }
  return 0;
}
