#include <cstdio>

// The agent's commands are not built yet (see README.md); until they are, the program says so.
int main(int argc, char** argv) {
  std::fprintf(stderr,
               "zarvo-helmix-agent: the commands console, service, version and ssc are not built "
               "yet; see README.md\n");
  return 0;
}
