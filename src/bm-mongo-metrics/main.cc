#include <cstdio>

#include "kit/exit.h"
#include "kit/fmt.h"

int main() {
  bm::kit::InstallTerminateHandler();
  std::fputs(bm::kit::Sprintf("%s version %s\n", "bm-mongo-metrics", "1.7.919").c_str(), stdout);
  return 0;
}
