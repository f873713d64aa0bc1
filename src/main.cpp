/* main.cpp -- the program's entry: the command line is not read. */
#include "call/callisk.h"

int main(int, char **) {
    return ck_main(nullptr);
}
