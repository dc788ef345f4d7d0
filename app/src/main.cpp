/*
 * Hands the whole program to kestrun::run::run; status 0 if it returns.
 */
#include "start/run.hpp"

int main() { kestrun::run::run(); }
