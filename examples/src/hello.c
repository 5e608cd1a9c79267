/* A program to install: what the examples build. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
