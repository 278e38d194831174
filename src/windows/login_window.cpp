/*
 * Draws the sign-in form and answers its messages. The inputs and buttons built by view only
 * produce messages; update stores the typed text in the window's fields, or returns a command when
 * there is work to start. Pressing "Valider" starts login_task, and an answer arriving as
 * msg::Validating goes through take_over_sign_in_answer, whose outcome decides between an error
 * text and moving on to SpawnChooseSchool. Errors travel as msg::IncorrectInputs into fields that
 * the next view reads.
 */
#include "windows/login_window.hpp"

#include "core/fixed_settings.hpp"
#include "core/lines.hpp"
#include "service/service.hpp"
#include "windows/look.hpp"
#include "windows/url_opener.hpp"

namespace talvio {
namespace {

constexpr const char* CREDENTIALS_ERROR_TEXT = "Identifiants incorrects";
constexpr const char* FOOTER_NOTICE = "Retrouvez-nous sur notre site :";
// The logo is stored at 555 x 193 and shown 313 wide.
constexpr float LOGO_WIDTH = 313.0f;
// Keeps the proportions of the stored image: 313 * 193 / 555 is about 108.8, so changing
// LOGO_WIDTH alone rescales both sides.
constexpr float LOGO_HEIGHT = LOGO_WIDTH * 193.0f / 555.0f;

// A function rather than a constant, because the address in the middle comes from
// fixed_settings().
std::string no_school_text() {
  return "Votre compte n'est lié à aucun établissements.\n"
         "Vous pouvez créer ou rejoindre un établissement sur le site web (" +
         fixed_settings().website_url + ") sur votre espace client.";
}

ui::Text coloured(std::string content, float size, ui::Color colour) {
  ui::Text t = look::text(std::move(content), size);
  t.color = colour;
  return t;
}

// An error: announced as it appears, the focus staying where it is.
ui::Text error_text(std::string content) {
  ui::Text t = coloured(std::move(content), 16, look::ERROR_RED);
  t.role = ui::TextRole::Alert;
  return t;
}

// A text that names the control after it.
ui::Text naming(ui::Text t) {
  t.names_next = true;
  return t;
}

// Each pair is width, then height. A spacer sets one axis and leaves the other at shrink, so the
// height helpers serve in columns and the width helpers in rows.
ui::Space fixed_height(float px) { return {ui::Length::shrink(), ui::Length::fixed(px)}; }
ui::Space fixed_width(float px) { return {ui::Length::fixed(px), ui::Length::shrink()}; }
ui::Space fill_height() { return {ui::Length::shrink(), ui::Length::fill()}; }
ui::Space fill_width() { return {ui::Length::fill(), ui::Length::shrink()}; }

// Sets no accessible name: a caller whose label says too little alone, such as "?", sets it on the
// returned button.
ui::Button text_button(ui::Text label, ui::Padding padding, ui::ButtonLook button_look,
                       Message on_press) {
  ui::Button b;
  b.content.push_back(std::move(label));
  b.padding = padding;
  b.look = button_look;
  b.on_press = std::move(on_press);
  return b;
}

// The path travels in msg::OpenUrl to update, and open_website_page appends it to the address
// after a "/": "forgot" gives the address followed by "/forgot", an empty path the address
// followed by "/".
ui::Button link_button(std::string label, std::string path) {
  return text_button(look::text(std::move(label), 18), ui::Padding::all(0), look::link(),
                     msg::OpenUrl{std::move(path)});
}

}  // namespace

LoginWindow::LoginWindow() : border_colours_(look::border_colours_initial()) {}

std::string LoginWindow::title() const { return "Talvio - Connectez-vous à votre compte"; }

Size LoginWindow::size() const { return {513, 640}; }

std::optional<Command> LoginWindow::update(const Message& message, Settings& settings) {
  // view feeds username_ and password_ back as the values of the inputs, so typed text has to be
  // stored here to appear in the next view.
  if (const auto* m = std::get_if<msg::UsernameChanged>(&message)) {
    username_ = m->text;
    return Command::none();
  }
  if (const auto* m = std::get_if<msg::PasswordChanged>(&message)) {
    password_ = m->text;
    return Command::none();
  }
  if (std::holds_alternative<msg::ValidateButtonPressed>(message)) {
    // The task works on copies: the form stays editable while it runs.
    return Command::task([username = username_, password = password_] {
      return login_task(username, password);
    });
  }
  if (const auto* m = std::get_if<msg::Validating>(&message)) {
    // Said before the answer is examined, so it comes out for Empty and Incomplete too.
    say("Correct credentials");
    switch (take_over_sign_in_answer(m->answer, settings)) {
      case TakeOver::Empty:
        // Goes through a message rather than setting the text here, so that the IncorrectInputs
        // branch below stays the one place that writes the error fields.
        return message_task(msg::IncorrectInputs{true});
      case TakeOver::Incomplete:
        // What the take-over wrote stays in memory; the core reports the message.
        return std::nullopt;
      case TakeOver::TakenOver:
        // own_id() throws std::logic_error when no id was set, so set_id must have run before an
        // answer is handled.
        return send_messages(msg::CloseWindow{own_id()}, msg::SpawnChooseSchool{});
    }
    // Each case above returns; this is reached only for a value that none of them names.
    return std::nullopt;
  }
  if (const auto* m = std::get_if<msg::IncorrectInputs>(&message)) {
    // The flag picks the fields to write: true sets only the account text, false sets the
    // credentials text and the red borders.
    if (m->flag) {
      account_error_ = no_school_text();
    } else {
      credentials_error_ = CREDENTIALS_ERROR_TEXT;
      border_colours_ = look::border_colours_error();
    }
    return Command::none();
  }
  if (const auto* m = std::get_if<msg::OpenUrl>(&message)) {
    // A failing opener is reported by open_website_page; the window stays usable.
    open_website_page(m->path);
    return Command::none();
  }
  return std::nullopt;
}

// Builds the whole form anew from the fields on each call. The order of the pushes is the layout,
// and it also ties each text passed through naming() to its control, so a control moved elsewhere
// must take its text along.
ui::Element LoginWindow::view(const ui::Theme&, const Settings&) const {
  ui::Column root;
  root.padding = {20, 50, 2, 50};
  root.width = ui::Length::fill();
  root.height = ui::Length::fill();
  auto& c = root.children;

  c.push_back(ui::Image{"logo", LOGO_WIDTH, LOGO_HEIGHT, "Talvio"});
  c.push_back(fixed_height(20));
  c.push_back(look::text("Bienvenue", 40));
  c.push_back(fixed_height(20));
  ui::Text welcome = look::text(
      "Bienvenue sur Talvio ! Pour accéder au logiciel, merci de renseigner vos identifiants.");
  welcome.width = ui::Length::fill();
  welcome.role = ui::TextRole::Lead;
  c.push_back(std::move(welcome));
  // This filler and the one after the buttons share the free height, which holds the form between
  // the welcome text and the footer.
  c.push_back(fill_height());

  ui::Row identifier_row;
  identifier_row.width = ui::Length::fill();
  identifier_row.children.push_back(naming(look::text("Identifiant / Email :", 22)));
  identifier_row.children.push_back(fill_width());
  // Added even while credentials_error_ is empty, so the row has the same children before and
  // after a refusal.
  identifier_row.children.push_back(error_text(credentials_error_));
  c.push_back(std::move(identifier_row));

  ui::TextInput identifier;
  identifier.value = username_;
  // The callback captures nothing and only wraps the text in a message: the element holds no
  // pointer to the window, and update stays the only writer of username_.
  identifier.on_input = [](std::string text) { return Message{msg::UsernameChanged{std::move(text)}}; };
  identifier.look = border_colours_;
  identifier.accessible_name = "Identifiant / Email";
  c.push_back(std::move(identifier));

  c.push_back(fixed_height(10));
  c.push_back(naming(look::text("Mot de passe :", 22)));

  ui::TextInput password;
  password.value = password_;
  password.masked = true;
  password.on_input = [](std::string text) { return Message{msg::PasswordChanged{std::move(text)}}; };
  // Both inputs share one pair of colours, so a refused sign-in outlines both and does not tell
  // which of the two was wrong.
  password.look = border_colours_;
  password.accessible_name = "Mot de passe";
  c.push_back(std::move(password));

  ui::Row forgot_row;
  forgot_row.children.push_back(naming(coloured("Mot de passe oublié ? ", 18, look::MUTED_GREY)));
  ui::Button forgot = link_button("Cliquez ici", "forgot");
  // "Cliquez ici" alone says nothing to someone who hears it out of its row.
  forgot.accessible_name = "Mot de passe oublié ? Cliquez ici";
  forgot_row.children.push_back(std::move(forgot));
  c.push_back(std::move(forgot_row));

  c.push_back(fixed_height(30));

  ui::Row actions;
  actions.width = ui::Length::fill();
  ui::Button help = text_button(look::text("?"), {6, 13, 6, 13}, look::pill_outline(),
                                msg::OpenUrl{"#problem-container"});
  help.accessible_name = "Aide";
  actions.children.push_back(std::move(help));
  // Takes the free width, leaving "?" at the left edge and the other two buttons at the right.
  actions.children.push_back(fill_width());
  actions.children.push_back(text_button(look::text("Créer un compte"), {6, 20, 6, 20},
                                         look::outline(), msg::OpenUrl{"signup"}));
  actions.children.push_back(fixed_width(10));
  actions.children.push_back(text_button(look::text("Valider"), {6, 30, 6, 30}, look::filled(),
                                         msg::ValidateButtonPressed{}));
  c.push_back(std::move(actions));

  c.push_back(fill_height());
  ui::Text account_error = error_text(account_error_);
  account_error.width = ui::Length::fill();
  c.push_back(std::move(account_error));

  ui::Row footer;
  footer.width = ui::Length::fill();
  // Makes view depend on set_id as well: without an id, own_id() throws here.
  footer.children.push_back(look::settings_button(own_id()));
  // With its twin after the notice, centres the notice in the room to the right of the settings
  // button, not in the whole row.
  footer.children.push_back(fill_width());
  ui::Column notice;
  notice.align = ui::Align::Center;
  notice.children.push_back(naming(coloured(FOOTER_NOTICE, 18, look::MUTED_GREY)));
  notice.children.push_back(link_button(fixed_settings().website_url, ""));
  footer.children.push_back(std::move(notice));
  footer.children.push_back(fill_width());
  c.push_back(std::move(footer));

  return root;
}

}  // namespace talvio
