// A stand-in registry for testing the runner itself: one case that passes,
// one whose requirement fails, one that stops with an internal error.
#include <gtest/gtest.h>

#include <array>

#include "check_case.hpp"
#include "tarn/base/error.hpp"

namespace {

void passes() {}
void fails_a_requirement() { ASSERT_EQ(1 + 1, 3) << "a requirement of the probe"; }
void stops() { tarn::internal_error("probe stop"); }

constexpr std::array kProbe{
    tarn_runtime::checks::CheckCase{"probe::tests::fails_a_requirement", &fails_a_requirement},
    tarn_runtime::checks::CheckCase{"probe::tests::passes", &passes},
    tarn_runtime::checks::CheckCase{"probe::tests::stops", &stops},
};

}  // namespace

int main(int argc, char** argv) { return tarn_runtime::checks::run(kProbe, argc, argv); }
