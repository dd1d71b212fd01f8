// tarn-runtime-checks: the self-checking executable of the runtime core.
#include "check_case.hpp"

int main(int argc, char** argv) { return tarn_runtime::checks::run(tarn_runtime::checks::registry(), argc, argv); }
