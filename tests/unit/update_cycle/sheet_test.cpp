/*
 * Checks the text of the scripts the updater runs in the page, and how it informs the page about
 * the update state. build_update_sheet_script turns each sheet kind into one CustomEvent dispatch
 * whose JSON detail carries the host, the nonce and the token. The probe and gate scripts report
 * back by navigating to paths under that host and nonce. The last two tests use FakeApp to check
 * which window labels count as display windows, and that a missing main window or a refused eval
 * is only written to stderr.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_app.h"
#include "updater/update_sheet.h"

namespace varnock::updater {
namespace {

// The nonce and the token "7" fixed by script_for appear verbatim in every expected script, so any
// change to how either is embedded breaks these strings.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string script_for(const UpdateSheet& s) { return build_update_sheet_script(s, kNonce, "7"); }

TEST(SheetScript, EachKindGivesItsDetail) {
  const std::string pre = "dispatchEvent(new CustomEvent('varnock-shell-update',{detail:";
  const std::string host = R"("host":"varnock-update.invalid","nonce":")" + kNonce + R"(",)";
  // Each expected detail lists its members in alphabetical order: body, buttons, host, nonce,
  // note, state, title, token. A sheet without a note gets "", and a given note is JSON-escaped,
  // as the second case shows with its quotes and line feed.
  struct Case {
    UpdateSheet sheet;
    std::string detail;
  } cases[] = {
      {sheet::Available{"0.2.0", "Faster tables.", std::nullopt},
       R"({"body":"Faster tables.","buttons":[{"label":"Later","verb":"later"},{"label":"Install and Relaunch","verb":"install"}],)" +
           host + R"("note":"","state":"offer","title":"Varnock 0.2.0 is available","token":"7"})"},
      {sheet::Available{"0.2.0", "n", std::string("Say \"no\"\nnow")},
       R"({"body":"n","buttons":[{"label":"Later","verb":"later"},{"label":"Install and Relaunch","verb":"install"}],)" +
           host + R"("note":"Say \"no\"\nnow","state":"offer","title":"Varnock 0.2.0 is available","token":"7"})"},
      {sheet::CannotUpdate{"0.2.0", "read-only"},
       R"({"body":"This copy cannot update itself (read-only). Install Varnock in your local Programs folder and open it from there.","buttons":[{"label":"Close","verb":"later"}],)" +
           host + R"("note":"","state":"offer","title":"Varnock 0.2.0 is available","token":"7"})"},
      {sheet::Progress{"Downloading… 40%"},
       R"({"body":"Downloading… 40%","buttons":[],)" + host + R"("note":"","state":"progress","title":"Updating Varnock","token":"7"})"},
      {sheet::Failed{"The update could not be written to disk; nothing was installed."},
       R"({"body":"The update could not be written to disk; nothing was installed.","buttons":[{"label":"Close","verb":"later"}],)" +
           host + R"("note":"","state":"failed","title":"The update was not installed","token":"7"})"},
      {sheet::Close{}, R"({"body":"","buttons":[],)" + host + R"("note":"","state":"close","title":"","token":"7"})"},
  };
  // Every script is the shared prefix, then the detail, then "}))", which closes the detail
  // object, the CustomEvent call and the dispatchEvent call.
  for (const auto& c : cases) EXPECT_EQ(script_for(c.sheet), pre + c.detail + "}))");
}

TEST(SheetScript, ProbeGateAndButtonScripts) {
  EXPECT_EQ(update_ready_probe_script(kNonce),
            "(function(){if(window.__varnockUpdateSheetReady===true)location.href='https://varnock-update.invalid/'+\"" +
                kNonce + "\"+'/ready'})()");
  // The gate counts as safe only when the page's __varnockUpdateGate is a function returning an
  // object whose safe is exactly true. If it throws, is absent or returns anything else, the
  // report has safe=0 and either the page's reason string or the fixed fallback. That reason is
  // URI-encoded and followed by the token, "12" here.
  EXPECT_EQ(update_gate_script(kNonce, "12"),
            "(function(){var g=window.__varnockUpdateGate,s;try{s=typeof g==='function'?g():null}catch(e){s=null}"
            "var safe=!!(s&&s.safe===true),r=safe?'':(s&&typeof s.reason==='string'&&s.reason)||'Varnock could not "
            "confirm that no work is open.';location.href='https://varnock-update.invalid/'+\"" +
                kNonce + "\"+'/gate?safe='+(safe?'1':'0')+'&reason='+encodeURIComponent(r)+'&token='+\"12\"})()");
  EXPECT_EQ(click_sheet_button_script("Install and Relaunch"),
            "(function(){var s=document.getElementById('varnock-update-sheet');if(!s)return;var b=Array.prototype.find."
            "call(s.querySelectorAll('button'),function(x){return x.textContent.trim()===\"Install and Relaunch\"});"
            "if(b)b.click()})()");
  // A label holding a double quote is embedded as an escaped string literal, so it cannot end the
  // script's string early.
  EXPECT_NE(click_sheet_button_script("a\"b").find(R"("a\"b")"), std::string::npos);
}

TEST(DisplayWindows, OnlyTheDisplayPrefixCounts) {
  auto app = std::make_shared<platform::fake::FakeApp>();
  auto open = [&](const char* label) {
    platform::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(app->create_window(spec).ok());
  };
  EXPECT_FALSE(any_display_window_open(app->windows()));
  open("main");
  EXPECT_FALSE(any_display_window_open(app->windows()));
  // "displays" begins with the same letters but is not counted; only "display-1" turns the result
  // true.
  open("displays");
  EXPECT_FALSE(any_display_window_open(app->windows()));
  open("display-1");
  EXPECT_TRUE(any_display_window_open(app->windows()));
}

// Neither failure returns anything to the caller, so the captured stderr text is the only sign
// that the page was not told.
TEST(TellPage, MissingWindowOrRefusedScriptOnlyLogs) {
  auto app = std::make_shared<platform::fake::FakeApp>();
  ::testing::internal::CaptureStderr();
  tell_page_update_state(app, sheet::Close{}, kNonce, "1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "updater: no main window to show the update in\n");
  platform::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(app->create_window(spec).ok());
  app->fake_window("main")->fail_op("eval");
  ::testing::internal::CaptureStderr();
  tell_page_update_state(app, sheet::Close{}, kNonce, "1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "updater: the page could not be told (eval failed)\n");
}

}  // namespace
}  // namespace varnock::updater
