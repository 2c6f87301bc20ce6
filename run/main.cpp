#include "run/run_driver.h"

int main(int argc, char** argv) { return delvix::run::run_search(argc, argv); }
