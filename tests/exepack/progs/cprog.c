/* A C test program (bcc -Md): a sieve and a table, printed and written to
   the file named first on the command line. */
#include <stdio.h>

char sieve[8000];
int squares[500];

int main(argc, argv)
int argc;
char **argv;
{
  int i, j, primes = 0;
  long sum = 0;
  FILE *f;
  for (i = 2; i < 8000; i++) {
    if (sieve[i]) continue;
    primes++;
    for (j = i + i; j < 8000; j += i) sieve[j] = 1;
  }
  for (i = 0; i < 500; i++) squares[i] = (i * i) % 1009;
  for (i = 0; i < 500; i++) sum += (long)squares[i] * (i + 1);
  printf("primes below 8000: %d\n", primes);
  printf("weighted squares: %ld\n", sum);
  if (argc > 1 && (f = fopen(argv[1], "w")) != 0) {
    fprintf(f, "%d %ld\n", primes, sum);
    fclose(f);
  }
  return 4;
}
