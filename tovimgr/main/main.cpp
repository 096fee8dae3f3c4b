// tovimgr: imports cloud credential files and pairs buckets with them for tovifs.
#include "tovimgr/cli/App.h"

int main(int argc, char** argv) { return tovi::mgr::RunApp(argc, argv); }
