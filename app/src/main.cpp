#include "run.hpp"

int main() { kestrun::run::run(); }
