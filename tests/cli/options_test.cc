// The options of btrcheck and the settings they make.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using engine::CheckSettings;

cli::CliOptions Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"btrcheck"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return cli::ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, DefaultsAreTheWindowsDefaults) {
  const cli::CliOptions o = Parse({});
  EXPECT_EQ(o.directory, "d:\\merkon\\dbfile");
  EXPECT_EQ(o.mask, "*.dbt");
  EXPECT_EQ(o.settings.Owner, "kav31427");
  EXPECT_EQ(o.settings.ReadOrder, 1);
  EXPECT_TRUE(o.settings.SayStru && o.settings.CheckRec && o.settings.Allow321297);
  EXPECT_FALSE(o.settings.StringTerm || o.settings.NoScan || o.settings.Reverse);
}

// Each option and the one setting it changes.
TEST(Options, EachOptionSetsItsSetting) {
  struct Case {
    std::vector<std::string> args;
    bool CheckSettings::*setting;
    bool value;
  } cases[] = {
      {{"--reverse"}, &CheckSettings::Reverse, true},
      {{"--no-scan"}, &CheckSettings::NoScan, true},
      {{"--no-check-keys"}, &CheckSettings::CheckRec, false},
      {{"--no-structure"}, &CheckSettings::SayStru, false},
      {{"--no-check-date"}, &CheckSettings::CheckDate, false},
      {{"--no-allow-321297"}, &CheckSettings::Allow321297, false},
      {{"--no-check-time"}, &CheckSettings::CheckTime, false},
      {{"--no-check-float"}, &CheckSettings::CheckFloat, false},
      {{"--no-check-zstring"}, &CheckSettings::CheckZstring, false},
      {{"--no-zstring-term"}, &CheckSettings::ZstringTerm, false},
      {{"--no-zstring-131"}, &CheckSettings::Zstring131, false},
      {{"--no-check-string"}, &CheckSettings::CheckString, false},
      {{"--string-term"}, &CheckSettings::StringTerm, true},
      {{"--no-string-131"}, &CheckSettings::String131, false},
      {{"--deep"}, &CheckSettings::Deep, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.args).settings.*c.setting, c.value) << c.args[0];
    EXPECT_NE(CheckSettings().*c.setting, c.value) << c.args[0] << " changes nothing";
  }
}

TEST(Options, ValuesOrdersAndDirectory) {
  struct Case {
    std::vector<std::string> args;
    uint8_t order;
  } cases[] = {{{"--order", "physical"}, 1}, {{"--order", "key0"}, 2}, {{"--order=all"}, 3}};
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).settings.ReadOrder, c.order);
  const cli::CliOptions o =
      Parse({"--mask", "*.DAT", "--save=p.txt", "--errors", "e.txt", "--errors-only",
             "--owner-file", "-", "--engine-library", "lib.so", "--", "-dir"});
  EXPECT_EQ(o.mask, "*.DAT");
  EXPECT_EQ(o.save_path, "p.txt");
  EXPECT_EQ(o.errors_path, "e.txt");
  EXPECT_TRUE(o.errors_only);
  EXPECT_EQ(o.owner_file, "-");
  EXPECT_EQ(o.engine_library, "lib.so");
  EXPECT_EQ(o.directory, "-dir");
  // A directory named "-" is no option, alone or after "--"; "--" ends the options once.
  const std::vector<std::pair<std::vector<std::string>, std::string>> directories = {
      {{"-"}, "-"}, {{"--", "-"}, "-"}, {{"./-"}, "./-"}, {{"--", "--"}, "--"}};
  for (const auto& [args, directory] : directories)
    EXPECT_EQ(Parse(args).directory, directory) << args.back();
}

TEST(Options, JobsTakeACountOfWorkers) {
  struct Case {
    std::vector<std::string> args;
    unsigned jobs;
  } cases[] = {{{}, 1}, {{"--jobs", "8"}, 8}, {{"--jobs=0"}, 0}, {{"--jobs", "256"}, 256}};
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).jobs, c.jobs);
}

// What the options dialog switches off together goes off together.
TEST(Options, SettingsHangTogetherAsInTheDialog) {
  const CheckSettings no_scan = Parse({"--no-scan"}).settings;
  EXPECT_FALSE(no_scan.Reverse || no_scan.CheckRec || no_scan.CheckDate || no_scan.Allow321297 ||
               no_scan.CheckZstring || no_scan.Zstring131 || no_scan.String131);
  EXPECT_TRUE(no_scan.SayStru);
  const CheckSettings no_date = Parse({"--no-check-date"}).settings;
  EXPECT_FALSE(no_date.Allow321297);
  EXPECT_TRUE(no_date.CheckTime);
  const CheckSettings no_string = Parse({"--no-check-string", "--string-term"}).settings;
  EXPECT_FALSE(no_string.StringTerm || no_string.String131);
  const CheckSettings no_zstring = Parse({"--no-check-zstring"}).settings;
  EXPECT_FALSE(no_zstring.ZstringTerm || no_zstring.Zstring131);
}

TEST(Options, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--order", "sideways"},
      {"--mask"},
      {"a", "b"},
      {"--no-scan", "--reverse"},
      {"--owner", "x"},
      {"--reverse=yes"},
      {"--jobs"},
      {"--jobs", "x"},
      {"--jobs", "-1"},
      {"--jobs="},
      {"--jobs", "257"},
      {"--jobs", "4x"},
      {"--jobs", "4294967297"},  // 2^32 + 1: no count that wraps round to a small one
      {"--force"},               // it goes with --salvage only
  };
  for (const auto& args : cases) EXPECT_THROW(Parse(args), cli::UsageError) << args[0];
}

TEST(Options, HelpNamesEveryOption) {
  const std::string help = cli::HelpText();
  for (const char* name : {"--mask",
                           "--order",
                           "--reverse",
                           "--no-scan",
                           "--no-check-keys",
                           "--save",
                           "--errors",
                           "--errors-only",
                           "--engine-library",
                           "--jobs",
                           "--owner-file",
                           "--no-structure",
                           "--no-check-date",
                           "--no-allow-321297",
                           "--no-check-time",
                           "--no-check-float",
                           "--no-check-zstring",
                           "--no-zstring-term",
                           "--no-zstring-131",
                           "--no-check-string",
                           "--string-term",
                           "--no-string-131",
                           "--deep",
                           "--help",
                           "--version"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

}  // namespace
