// kirva-reader: writes a metadata report beside every recording of a folder tree.
#include "kirva_reader_gui.h"

int main(int argc, char** argv) { return kirva_reader_main(argc, argv); }
