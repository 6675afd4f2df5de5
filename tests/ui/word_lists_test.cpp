// The shell's word lists and their loader, served from the program's own resources.
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/app.h"
#include "util/url.h"

namespace {

using nlohmann::json;

// The script works in two stages: it fetches the loader and both lists as plain responses, then
// runs the loader in the page and reads what it publishes.
TEST(WordLists, ServedAtTheirPathsWithTheSiteHostAndReadByTheLoader) {
  // The expected titles take their host from this same base URL, so they hold for whichever site
  // the build names.
  auto site = util::parse_url(QM_SITE_BASE_URL);
  ASSERT_TRUE(site && site->has_host);
  uitest::TempHome home;
  uitest::run_shell(uitest::fixture_site(), [&](platform::App& app) {
    WebKitWebView* view = uitest::loaded_hub(app);
    ASSERT_NE(view, nullptr);
    // The language choice is stored before the script element is added, because the loader may run
    // as soon as it arrives. Waiting for onload means the script has run before its ready promise
    // is read, and onerror turns a failed load into an error instead of an endless wait.
    json got = uitest::call_js(view, R"(
      const get = async (path) => {
        const r = await fetch(path);
        const text = await r.text();
        return {status: r.status, type: r.headers.get('content-type'), text};
      };
      const list = async (path) => {
        const r = await get(path);
        const words = JSON.parse(r.text);
        return [r.status, r.type, words['@locale'], words['desktop.account.title']];
      };
      const loader = await get('/.shell/i18n.js');
      const lists = [await list('/.shell/lang/en.json'), await list('/.shell/lang/es-MX.json')];

      // The suite's own language choice, read by the loader (its address may carry a query).
      localStorage.setItem('quillmar.orvane.lang', 'es-MX');
      await new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = '/.shell/i18n.js?v=1';
        script.onload = resolve;
        script.onerror = () => reject(new Error('loader not loaded'));
        document.head.append(script);
      });
      const i18n = await window.qmShellI18n.ready;
      return {
        loader: [loader.status, loader.type, loader.text.includes('qmShellI18n')],
        lists,
        locale: i18n.locale,
        lang: document.documentElement.lang,
        left: [1, 2].map((n) => i18n.t('desktop.account.waiting.left', {n})),
        frozen: Object.isFrozen(window.qmShellI18n),
      };)");
    EXPECT_EQ(got["loader"], json({200, "text/javascript; charset=utf-8", true}));
    // The host is already in the fetched text, so the page's own code does not have to fill it in.
    EXPECT_EQ(got["lists"],
              json({
                  {200, "application/json", "en", "Sign in to " + site->host},
                  {200, "application/json", "es-MX", "Iniciar sesión en " + site->host},
              }));
    EXPECT_EQ(got["locale"], "es-MX");
    EXPECT_EQ(got["lang"], "es-MX");
    // One key gives both forms: n = 1 picks "minuto" and n = 2 picks "minutos".
    EXPECT_EQ(got["left"], json({"El código vale 1 minuto más.", "El código vale 2 minutos más."}));
    EXPECT_EQ(got["frozen"], true);
  });
}

}  // namespace
