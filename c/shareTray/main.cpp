#include "trayProgram.h"

int main(int argc, char **argv)
{
   return shareTrayMain(argc, argv);
}
