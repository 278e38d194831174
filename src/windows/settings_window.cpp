/*
 * Edits the shared Settings in place: each control sends a message, update writes the value into
 * the settings at once, and view reads it back from there. The window itself keeps only the border
 * colours of the host input. "Valider" runs validate, which checks the manual proxy, saves,
 * rebuilds the clients and then queries the service. The window closes only when that run gets to
 * its end, giving way to a message or to the login window.
 */
#include "windows/settings_window.hpp"

#include "core/lines.hpp"
#include "service/http_client.hpp"
#include "service/proxy.hpp"
#include "service/service.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

// A text that names the input after it.
ui::Text naming(ui::Text t) {
  t.names_next = true;
  return t;
}

ui::Space fixed_height(float px) { return {ui::Length::shrink(), ui::Length::fixed(px)}; }

// Whether a choice is selected is worked out from the settings, not stored: with Manual as the
// current type, the three calls in view give false, true, false.
ui::Radio proxy_choice(const char* label, ProxyType type, ProxyType current) {
  return {label, type == current, msg::ProxyTypeSelected{type}};
}

// std::remove moves the kept characters to the front and returns their new end, and erase cuts off
// what is left behind: " ab c" becomes "abc". Only the space character is dropped.
std::string without_spaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

}  // namespace

SettingsWindow::SettingsWindow() : border_colours_(look::border_colours_initial()) {}

std::string SettingsWindow::title() const { return "Talvio - Paramètres"; }

Size SettingsWindow::size() const { return {500, 450}; }

// Branches that just store a value share the Command::none() at the end, while ValidateSettings
// returns its own command. Stored values count in memory straight away, even if "Valider" is never
// pressed; in this window only validate calls save_settings.
std::optional<Command> SettingsWindow::update(const Message& message, Settings& settings) {
  if (const auto* m = std::get_if<msg::SaveCredentialsToggled>(&message)) {
    settings.save_credentials = m->flag;
  } else if (const auto* m = std::get_if<msg::ProxyTypeSelected>(&message)) {
    settings.proxy = m->type;
  } else if (const auto* m = std::get_if<msg::ProxyHostChanged>(&message)) {
    // Stripped at each change, so a host typed as spaces alone is stored empty and is caught by
    // the first test of validate.
    settings.proxy_host = without_spaces(m->text);
  } else if (const auto* m = std::get_if<msg::NeedProxyAuthenticationToggled>(&message)) {
    // Turning this off leaves the stored user name and password as they are; view merely stops
    // accepting input for them.
    settings.need_proxy_authentication = m->flag;
  } else if (const auto* m = std::get_if<msg::ProxyUsernameChanged>(&message)) {
    settings.proxy_username = m->text;
  } else if (const auto* m = std::get_if<msg::ProxyPasswordChanged>(&message)) {
    settings.proxy_password = m->text;
  } else if (const auto* m = std::get_if<msg::SaveProxyCredentialsToggled>(&message)) {
    settings.save_proxy_credentials = m->flag;
  } else if (std::holds_alternative<msg::ValidateSettings>(message)) {
    return validate(settings);
  } else {
    return std::nullopt;
  }
  return Command::none();
}

Command SettingsWindow::validate(Settings& settings) {
  // Only the manual type needs a host. This return comes before anything is saved or rebuilt, and
  // the window stays open with the input outlined.
  if (settings.proxy == ProxyType::Manual && settings.proxy_host.empty()) {
    border_colours_ = look::border_colours_error();
    return Command::none();
  }
  // Drops the outline of an earlier refused attempt; the address check below puts it back if the
  // host is still unusable.
  border_colours_ = look::border_colours_initial();
  // Saved first, so that the next start reads the same configuration whatever happens next.
  save_settings(settings);
  if (settings.proxy == ProxyType::Manual) {
    if (auto reason = manual_proxy_problem(settings)) {
      // An unusable proxy address is the user's to correct here, not a fatal stop as at
      // start-up: the previous clients stay in place and the host input is outlined as for
      // a missing host.
      border_colours_ = look::border_colours_error();
      say_error({PROXY_FAILED, ": ", *reason});
      return Command::none();
    }
  }
  // Must come before check_updater_validity, so that the service is queried with clients built
  // from the settings just saved.
  init_clients(settings);
  // A returned text is something to tell the user, and its message window takes the place of the
  // login window; without one, sign-in follows.
  if (auto text = check_updater_validity()) {
    return send_messages(msg::CloseWindow{own_id()}, msg::SpawnMessage{std::move(*text)});
  }
  return send_messages(msg::CloseWindow{own_id()}, msg::SpawnLogin{});
}

// Which controls exist depends on settings.proxy: the host and authentication block is built only
// for Manual. Choosing another type removes it from the next view, but its values stay in the
// settings and show again when Manual is chosen once more.
ui::Element SettingsWindow::view(const ui::Theme&, const Settings& settings) const {
  ui::Column root;
  root.padding = ui::Padding::all(20);
  root.width = ui::Length::fill();
  auto& c = root.children;

  // Two check boxes show the same words: their names tell them apart by ear.
  c.push_back(ui::Checkbox{"Enregistrer les identifiants", settings.save_credentials,
                           [](bool f) { return Message{msg::SaveCredentialsToggled{f}}; },
                           "Enregistrer les identifiants de connexion"});
  c.push_back(fixed_height(20));
  c.push_back(look::text("Proxy", 40));
  c.push_back(fixed_height(5));

  ui::Row choices;
  choices.spacing = 20;
  choices.accessible_name = "Proxy";
  choices.children.push_back(proxy_choice("Automatique", ProxyType::Automatic, settings.proxy));
  choices.children.push_back(proxy_choice("Manuelle", ProxyType::Manual, settings.proxy));
  choices.children.push_back(proxy_choice("Aucun", ProxyType::NoProxy, settings.proxy));
  c.push_back(std::move(choices));

  if (settings.proxy == ProxyType::Manual) {
    c.push_back(fixed_height(10));
    ui::Column block;
    block.width = ui::Length::fill();
    // Refers to the children of block, which is moved into indent further down, so everything has
    // to be pushed through b before that move.
    auto& b = block.children;
    b.push_back(naming(look::text("Nom d'hôte :")));

    ui::TextInput host;
    host.placeholder = "Nom d'hôte";
    host.value = settings.proxy_host;
    host.on_input = [](std::string t) { return Message{msg::ProxyHostChanged{std::move(t)}}; };
    // The colours double as the error flag: the test below compares them with the error pair, so
    // the initial and error pairs must differ, or the host would be described as invalid from the
    // start.
    host.look = border_colours_;
    host.accessible_name = "Nom d'hôte";
    // The red frame, in words for assistive technology.
    if (border_colours_ == look::border_colours_error()) host.error = "Nom d'hôte invalide";
    b.push_back(std::move(host));

    b.push_back(fixed_height(10));
    b.push_back(ui::Checkbox{"Nécessite une authentification", settings.need_proxy_authentication,
                             [](bool f) { return Message{msg::NeedProxyAuthenticationToggled{f}}; }});
    b.push_back(fixed_height(5));

    // An input left without on_input has no message to send, so its value cannot be edited, yet
    // the stored text is still shown.
    const bool editable = settings.need_proxy_authentication;
    b.push_back(naming(look::text("Nom d'utilisateur :")));
    ui::TextInput username;
    username.placeholder = "Nom d'utilisateur";
    username.value = settings.proxy_username;
    if (editable) {
      username.on_input = [](std::string t) { return Message{msg::ProxyUsernameChanged{std::move(t)}}; };
    }
    username.accessible_name = "Nom d'utilisateur";
    b.push_back(std::move(username));

    b.push_back(naming(look::text("Mot de passe :")));
    ui::TextInput password;
    password.placeholder = "Mot de passe";
    password.value = settings.proxy_password;
    password.masked = true;
    if (editable) {
      password.on_input = [](std::string t) { return Message{msg::ProxyPasswordChanged{std::move(t)}}; };
    }
    password.accessible_name = "Mot de passe";
    b.push_back(std::move(password));

    b.push_back(ui::Checkbox{"Enregistrer les identifiants", settings.save_proxy_credentials,
                             [](bool f) { return Message{msg::SaveProxyCredentialsToggled{f}}; },
                             "Enregistrer les identifiants du proxy"});

    ui::Row indent;
    indent.width = ui::Length::fill();
    // Named, it is announced as it appears.
    indent.accessible_name = "Réglages du proxy manuel";
    // Sets the block 20 in from the left, under the proxy choices it belongs to.
    indent.children.push_back(ui::Space{ui::Length::fixed(20), ui::Length::shrink()});
    indent.children.push_back(std::move(block));
    c.push_back(std::move(indent));
  }

  c.push_back(fixed_height(10));
  // This local button hides the member function validate inside view. Pressing it only sends
  // msg::ValidateSettings; update then calls the member, which can change the settings and the
  // borders where the const view cannot.
  ui::Button validate;
  validate.content.push_back(look::text("Valider"));
  validate.on_press = msg::ValidateSettings{};
  c.push_back(std::move(validate));
  return root;
}

}  // namespace talvio
