#include <cstdio>

#include "cmd/corvi/core/buildinfo.h"

int main() {
  std::printf("corvi %s\n", corvi::core::buildVersion);
  return 0;
}
