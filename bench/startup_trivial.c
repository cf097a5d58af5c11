/* The start-up peer for run.sh: a C program that prints one line, linked the ordinary way
   (glibc shared), as the least any command-line tool does before its first output. */
#include <stdio.h>

int main(void) {
    puts("a line about as long as a line of a usage screen");
    return 0;
}
