// tovifs: presents cloud object storage as a mounted file system.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0)) {
    printf("tovifs 0.1.0\n");
    return 0;
  }
  fprintf(stderr, "usage: tovifs --version\n");
  return 2;
}
