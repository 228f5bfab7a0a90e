// Error sources, the call's error-source slot, request statuses and the
// status a failed query gets from its error.
#include <gtest/gtest.h>

#include "backend/errorsource.h"
#include "backend/requeststatus.h"
#include "core/context.h"

namespace backend {
namespace {

// Pins how the backend classifies errors: which side an error is blamed on, and which request
// status and HTTP code it turns into. An error carries its source along its wrap chain, while a
// call carries one in a context slot. WithErrorSourceSlot has to install that slot before a source
// can be stored there. The last two tests reduce error chains to a request status and to a numeric
// code, and the two reductions treat a deadline differently.
TEST(ErrorSourceTest, ErrorWithSourceTextAndChain) {
  core::Error inner("boom");
  core::Error e = DownstreamError(inner);
  EXPECT_EQ(e.Text(), "downstream error: boom");
  EXPECT_TRUE(core::Is(e, inner));
  EXPECT_EQ(OwnErrorSource(e), ErrorSource::Downstream());
  // Matches any other error with the same source, whatever it wraps.
  EXPECT_TRUE(ErrorMatchesSource(e, ErrorSource::Downstream()));
  EXPECT_FALSE(ErrorMatchesSource(e, ErrorSource::Plugin()));
}

TEST(ErrorSourceTest, IsDownstreamErrorSearchesTheChain) {
  core::Error inner("x");
  struct Case {
    const char* name;
    std::optional<core::Error> err;
    bool want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"plain", core::Error("plain"), false},
      {"direct", DownstreamError(inner), true},
      {"wrapped", core::Errorf("query A: %w", DownstreamError(inner)), true},
      {"joined", core::Join(core::Error("first"), DownstreamError(inner)), true},
      {"plugin", PluginError(inner), false},
      {"plugin around downstream", PluginError(DownstreamError(inner)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDownstreamError(c.err), c.want) << c.name;
}

TEST(ErrorSourceTest, SlotStartsAsPluginAndCanBeSet) {
  core::Context ctx = WithErrorSourceSlot(core::Context::Background());
  EXPECT_EQ(ErrorSourceFromContext(ctx), ErrorSource::Plugin());
  // Setting the source reports through a status, so a failed write stops the test here instead of
  // showing up as a wrong source below.
  ASSERT_TRUE(WithDownstreamErrorSource(ctx));
  EXPECT_EQ(ErrorSourceFromContext(ctx), ErrorSource::Downstream());
  // A child context shares the parent's slot.
  core::Context child = ctx.WithTimeout(std::chrono::seconds(10));
  // The write goes through the child and the read through the parent, so a slot copied for the
  // child would still read downstream here.
  ASSERT_TRUE(WithErrorSource(child, ErrorSource::Plugin()));
  EXPECT_EQ(ErrorSourceFromContext(ctx), ErrorSource::Plugin());
}

// Without a slot, reading falls back to the plugin source but writing fails, so a forgotten slot
// shows up at the first write.
TEST(ErrorSourceTest, ContextWithoutSlot) {
  core::Context ctx = core::Context::Background();
  EXPECT_EQ(ErrorSourceFromContext(ctx), ErrorSource::Plugin());
  core::Status s = WithDownstreamErrorSource(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the provided context does not have a status source");
}

TEST(RequestStatusTest, TextsAndOrdinaryRule) {
  EXPECT_EQ(RequestStatusText(RequestStatus::kOK), "ok");
  EXPECT_EQ(RequestStatusText(RequestStatus::kCancelled), "cancelled");
  EXPECT_EQ(RequestStatusText(RequestStatus::kError), "error");
  // The value 7 names no status, and the text for it is empty.
  EXPECT_EQ(RequestStatusText(static_cast<RequestStatus>(7)), "");

  EXPECT_EQ(RequestStatusFromError(std::nullopt), RequestStatus::kOK);
  EXPECT_EQ(RequestStatusFromError(core::Error("x")), RequestStatus::kError);
  EXPECT_EQ(RequestStatusFromError(core::Errorf("query: %w", core::ErrCanceled())),
            RequestStatus::kCancelled);
  // Code 1 is CANCELLED in gRPC, so this error counts as cancelled although it does not wrap
  // ErrCanceled.
  EXPECT_EQ(RequestStatusFromError(core::Error("gone").WithGrpcCode(1)), RequestStatus::kCancelled);
  // A passed deadline is a plain error here, although StatusFromError gives it 504.
  EXPECT_EQ(RequestStatusFromError(core::ErrDeadlineExceeded()), RequestStatus::kError);
}

TEST(StatusFromErrorTest, Rules) {
  using K = core::ErrorKind;
  core::Error timeout = core::Error("i/o timeout").WithKinds(K::kTimeout);
  core::Error refused =
      core::Error("dial tcp 127.0.0.1:1: connect: connection refused").WithKinds(K::kConnectionRefused);
  core::Error url = core::Error("Get \"http://x\": EOF").WithKinds(K::kUrlRequest);
  // This chain has two kinds: the outer URL request alone would give 502, the inner timeout 504.
  // The timeout has to win.
  core::Error url_timeout =
      core::Errorf("Get \"http://x\": %w", timeout).WithKinds(K::kUrlRequest);
  struct Case {
    const char* name;
    core::Error err;
    int want;
  };
  // In the last row a joined timeout stays at 500, whereas IsDownstreamError does look inside
  // joined errors.
  const Case cases[] = {
      {"plain text", core::Error("bad"), 500},
      {"timeout", timeout, 504},
      {"wrapping a timeout", core::Errorf("query: %w", timeout), 504},
      {"deadline of the context", core::Errorf("query: %w", core::ErrDeadlineExceeded()), 504},
      {"permission denied", core::Error("open x: permission denied").WithKinds(K::kPermissionDenied), 401},
      {"refused connection", refused, 502},
      {"wrapping a URL-request error", core::Errorf("query: %w", url), 502},
      {"URL request that timed out", url_timeout, 504},
      {"joined errors are not unwrapped", core::Join(core::Error("a"), timeout), 500},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFromError(c.err).Code(), c.want) << c.name;
}

}  // namespace
}  // namespace backend
