#pragma once
// The navigation bar every page of the window gets, and the page API that
// lets our own pages call the shell's commands.
#include <string>
#include <string_view>

namespace zshell {

/// The bar's rules. Also installed as a user style sheet, which the page's
/// policy does not govern (the script's own <style> carries no nonce).
std::string_view navigation_bar_css();
/// Adds the bar once per document (id "zanvo-shell-nav").
std::string navigation_bar_script();
/// Defines window.__ZANVO_DESKTOP__ (core.invoke, invoke, event.listen/
/// unlisten/emit) over the "zanvo" script message handler, and hands
/// target=_blank links to the system.
std::string page_api_script();

}  // namespace zshell
