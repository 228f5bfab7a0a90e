// Host configuration readers, feature toggles and user-agent parsing.
#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/useragent.h"
#include "backend/vantorcfg.h"

namespace backend {
namespace {

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // A null value removes the variable for the test. The name is kept as a pointer and not copied,
  // so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv returns may change
    // once the environment does. A variable that was not set leaves old_ empty, which differs from
    // one set to empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // A variable that did not exist before is removed again. Setting it to empty text would leave it
  // present for later tests.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VantorCfgTest, AppURLPrefersPresentKeyEvenWhenEmpty) {
  ScopedEnv env("VT_APP_URL", "http://from-env");
  // The environment holds a usable URL here, yet the empty value wins: the fallback depends on
  // whether the key is missing, not on whether its value is empty.
  EXPECT_EQ(VantorCfg({{"VT_APP_URL", ""}}).AppURL().value(), "");
  EXPECT_EQ(VantorCfg(VantorCfg::Map{}).AppURL().value(), "http://from-env");
}

TEST(VantorCfgTest, AppURLMissingEverywhere) {
  // Clears the variable in case the machine running the test has it set, which would hide the
  // error.
  ScopedEnv env("VT_APP_URL", nullptr);
  EXPECT_EQ(VantorCfg(VantorCfg::Map{}).AppURL().error().Text(),
            "app URL not set in config. A more recent version of Vantor may be required");
}

TEST(VantorCfgTest, PluginAppClientSecretFallsBackToEnvironment) {
  ScopedEnv env("VT_PLUGIN_APP_CLIENT_SECRET", "s3");
  EXPECT_EQ(VantorCfg(VantorCfg::Map{}).PluginAppClientSecret().value(), "s3");
  EXPECT_EQ(VantorCfg({{"VT_PLUGIN_APP_CLIENT_SECRET", "cfg"}}).PluginAppClientSecret().value(), "cfg");
  // This second guard on the same variable is destroyed first and puts "s3" back, then the first
  // one restores what was there before the test.
  ScopedEnv unset("VT_PLUGIN_APP_CLIENT_SECRET", nullptr);
  EXPECT_EQ(VantorCfg(VantorCfg::Map{}).PluginAppClientSecret().error().Text(),
            "PluginAppClientSecret not set in config");
}

TEST(VantorCfgTest, ConcurrentQueryCount) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int> want;
    std::string want_error;
  };
  // The whole text must be a decimal number, so a leading space or a hex prefix is refused.
  // 99999999999 is refused because it exceeds 2147483647, the largest 32-bit int. Negative numbers
  // pass.
  const Case cases[] = {
      {"4", 4, ""},
      {"-2", -2, ""},
      {"four", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {" 4", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"0x10", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {"99999999999", std::nullopt, "ConcurrentQueryCount cannot be converted to integer"},
      {std::nullopt, std::nullopt, "ConcurrentQueryCount not set in config"},
  };
  for (const Case& c : cases) {
    VantorCfg::Map m;
    // A row without a value leaves the key out of the map, which must give the "not set" error and
    // not the conversion error.
    if (c.value) m["VT_CONCURRENT_QUERY_COUNT"] = *c.value;
    core::Result<int> got = VantorCfg(m).ConcurrentQueryCount();
    if (c.want) {
      // Streaming *c.value relies on rows with a wanted number also having a value, which holds
      // for both of them.
      ASSERT_TRUE(got) << *c.value;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(VantorCfgTest, SQLReadsAllFourKeys) {
  VantorCfg cfg({{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                 {"VT_SQL_MAX_IDLE_CONNS_DEFAULT", "5"},
                 {"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "3600"},
                 {"VT_SQL_ROW_LIMIT", "9223372036854775807"}});
  SQLConfig sql = cfg.SQL().value();
  EXPECT_EQ(sql.DefaultMaxOpenConns, 10);
  EXPECT_EQ(sql.DefaultMaxIdleConns, 5);
  EXPECT_EQ(sql.DefaultMaxConnLifetimeSeconds, 3600);
  // The row limit is read as a 64-bit number. The value in the map is the largest one that fits.
  EXPECT_EQ(sql.RowLimit, INT64_MAX);
}

TEST(VantorCfgTest, SQLReportsTheFirstBadKeyInOrder) {
  // The idle key is absent and the row limit too: the idle key is reported.
  VantorCfg missing_idle({{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                          {"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1"}});
  EXPECT_EQ(missing_idle.SQL().error().Text(), "SQLDatasourceMaxIdleConnsDefault not set in config");
  VantorCfg bad_rows({{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "1"},
                      {"VT_SQL_MAX_IDLE_CONNS_DEFAULT", "1"},
                      {"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1"},
                      {"VT_SQL_ROW_LIMIT", "9223372036854775808"}});
  // This row limit is one above the 64-bit maximum. It is reported as invalid, not cut down to the
  // maximum.
  EXPECT_EQ(bad_rows.SQL().error().Text(), "RowLimit in config is not a valid integer");
  // The other three keys are missing as well, but the first key's bad value is what gets reported.
  VantorCfg bad_open({{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "x"}});
  EXPECT_EQ(bad_open.SQL().error().Text(),
            "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer");
}

TEST(VantorCfgTest, ResponseLimit) {
  EXPECT_EQ(VantorCfg({{"VT_RESPONSE_LIMIT", "1048576"}}).ResponseLimit(), 1048576);
  // ResponseLimit returns a plain number without an error, so "1MB" is not read as 1 and gives 0,
  // the same as a missing key. One leading sign is accepted, two are not.
  EXPECT_EQ(VantorCfg({{"VT_RESPONSE_LIMIT", "1MB"}}).ResponseLimit(), 0);
  EXPECT_EQ(VantorCfg({{"VT_RESPONSE_LIMIT", "+12"}}).ResponseLimit(), 12);
  EXPECT_EQ(VantorCfg({{"VT_RESPONSE_LIMIT", "+-12"}}).ResponseLimit(), 0);
  EXPECT_EQ(VantorCfg().ResponseLimit(), 0);
}

TEST(VantorCfgTest, UserFacingDefaultError) {
  // An empty message counts as set; a missing key is an error.
  EXPECT_EQ(VantorCfg({{"VT_USER_FACING_DEFAULT_ERROR", ""}}).UserFacingDefaultError().value(), "");
  EXPECT_EQ(VantorCfg().UserFacingDefaultError().error().Text(),
            "UserFacingDefaultError not set in config");
}

TEST(VantorCfgTest, FeatureTogglesAreSplitUntrimmed) {
  // The list is split at the comma and the space stays, so the second toggle is named " b" and
  // asking for "b" finds nothing. Names are also case-sensitive.
  FeatureToggles t = VantorCfg({{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}}).FeatureToggles();
  EXPECT_TRUE(t.IsEnabled("a"));
  EXPECT_TRUE(t.IsEnabled(" b"));
  EXPECT_FALSE(t.IsEnabled("b"));
  EXPECT_FALSE(t.IsEnabled("A"));
  // Empty text in the host configuration means no toggles, whereas the process-wide form below
  // makes one toggle with an empty name from it.
  EXPECT_EQ(VantorCfg({{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}).FeatureToggles().size(), 0u);
  // The process-wide form keeps empty pieces.
  FeatureToggles process = FeatureTogglesFromList("");
  EXPECT_TRUE(process.IsEnabled(""));
  EXPECT_EQ(process.size(), 1u);
}

TEST(VantorCfgTest, EqualComparesPresenceAndPairs) {
  VantorCfg a({{"k", "v"}}), same({{"k", "v"}}), other({{"k", "w"}}), bigger({{"k", "v"}, {"x", ""}});
  EXPECT_TRUE(a.Equal(same));
  EXPECT_FALSE(a.Equal(other));
  EXPECT_FALSE(a.Equal(bigger));
  EXPECT_TRUE(VantorCfg().Equal(VantorCfg()));
  // A configuration built without a map differs from one built with an empty map, so code that
  // compares configurations sees a change between the two.
  EXPECT_FALSE(VantorCfg().Equal(VantorCfg(VantorCfg::Map{})));
}

TEST(UserAgentTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string version{}, os{}, arch{};
  };
  // The format is strict: the version needs three numbers, a dash must be followed by a suffix,
  // and the semicolon is required. Trailing space, a dash in the system name and a lower-case
  // product name are refused too.
  const Case cases[] = {
      {"Vantor/10.4.2-pre (linux; amd64)", true, "10.4.2-pre", "linux", "amd64"},
      {"Vantor/10.4.2 (darwin; arm64)", true, "10.4.2", "darwin", "arm64"},
      {"Vantor/10.4 (linux; amd64)", false},
      {"Vantor/10.4.2 (linux amd64)", false},
      {"Vantor/10.4.2- (linux; amd64)", false},
      {"Vantor/10.4.2 (linux; amd64) ", false},
      {"Vantor/10.4.2 (li-nux; amd64)", false},
      {"vantor/10.4.2 (linux; amd64)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    core::Result<UserAgent> ua = ParseUserAgent(c.text);
    // This stops the test on a mismatch, so neither branch below reads a value or an error that is
    // not there.
    ASSERT_EQ(ua.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(ua.error().Text(), "invalid user agent format");
      continue;
    }
    EXPECT_EQ(ua->VantorVersion(), c.version);
    EXPECT_EQ(ua->OS(), c.os);
    EXPECT_EQ(ua->Arch(), c.arch);
    // Printing the parsed agent has to give back the exact input, including the "-pre" suffix.
    EXPECT_EQ(ua->String(), c.text);
  }
}

}  // namespace
}  // namespace backend
