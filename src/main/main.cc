#include <cstdio>

int main() {
  std::fputs("ruvo: not built yet\n", stderr);
  return 2;
}
