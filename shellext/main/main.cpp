// QuillbridgeExt: pins, unpins and pastes items of mounted Quillbridge volumes.
#include "shellext/App.h"

int main(int argc, char** argv) { return tovi::shellext::RunMain(argc, argv); }
