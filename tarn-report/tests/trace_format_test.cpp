/*
 * Checks how a trace's format is picked: from the end of a file name, from a format name, or from
 * a size when the choice is automatic. The table of names is also tested against the file name
 * rule, so the two cannot drift apart.
 */
#include "tarn/report/trace_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarn_report::TraceFormat;

TEST(TraceFormat, ChosenByFileName) {
  EXPECT_EQ(tarn_report::trace_format_for("out/card.pftrace"), TraceFormat::Binary);
  EXPECT_EQ(tarn_report::trace_format_for("card.pftrace.gz"), TraceFormat::Binary);
  EXPECT_EQ(tarn_report::trace_format_for(".pftrace"), TraceFormat::Binary);
  EXPECT_EQ(tarn_report::trace_format_for("card.json"), TraceFormat::Json);
  EXPECT_EQ(tarn_report::trace_format_for("card.json.gz"), TraceFormat::Json);
  EXPECT_EQ(tarn_report::trace_format_for("pftrace"), TraceFormat::Json);
  // Just one ".gz" is looked through: what is left here ends in ".gz", not ".pftrace", and falls
  // back to JSON.
  EXPECT_EQ(tarn_report::trace_format_for("card.pftrace.gz.gz"), TraceFormat::Json);
  EXPECT_EQ(tarn_report::trace_format_for("card.xpftrace"), TraceFormat::Json);
  EXPECT_EQ(tarn_report::trace_format_for("card.pftrace/trace.json"), TraceFormat::Json);
}

// Every name finds its own entry, whose file says the same format again;
// "auto" and other names find none.
TEST(TraceFormat, NamesFindTheirEntries) {
  for (const auto& named : tarn_report::kTraceFormatNames) {
    SCOPED_TRACE(named.name);
    const auto* found = tarn_report::find_trace_format(named.name);
    // Compares addresses, so a duplicate name earlier in the table would fail here.
    EXPECT_EQ(found, &named);
    EXPECT_EQ(named.file_name, "trace." + std::string(named.name));
    EXPECT_EQ(tarn_report::trace_format_for(named.file_name), named.format) << named.name;
    EXPECT_EQ(named.gzip, named.name.ends_with(".gz")) << named.name;
  }
  EXPECT_EQ(tarn_report::find_trace_format(tarn_report::kAutoTraceFormat), nullptr);
  EXPECT_EQ(tarn_report::find_trace_format("JSON"), nullptr);
  EXPECT_EQ(tarn_report::find_trace_format(""), nullptr);
}

TEST(TraceFormat, AutoIsJsonUpToItsLimitAndBinaryBeyond) {
  EXPECT_EQ(tarn_report::auto_trace_format(0).name, "json");
  // The limit itself still gives JSON; the first value above it switches.
  EXPECT_EQ(tarn_report::auto_trace_format(tarn_report::kBinaryTraceAbove).name, "json");
  EXPECT_EQ(tarn_report::auto_trace_format(tarn_report::kBinaryTraceAbove + 1).name, "pftrace");
}

}  // namespace
