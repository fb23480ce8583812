/*
 * Hands the arguments to app::run and exits with its result.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return markwright::app::run(argc, argv); }
