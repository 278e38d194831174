#include "windows/choose_school_window.hpp"

#include "service/service.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

// Three 50 px buttons and two 5 px spacings fill the list; the fourth scrolls.
constexpr float LIST_HEIGHT = 160;
constexpr float SCHOOL_BUTTON_HEIGHT = 50;
constexpr float LIST_SPACING = 5;

std::string school_kind(const Json& record) {
  // A member that is missing or not a text reads as absent.
  const std::string* type = string_member(record, "type");
  if (type && *type == "HIGH_SCHOOL") return "Lycée";
  if (type && *type == "MIDDLE_SCHOOL") return "Collège";
  return "Ensemble scolaire";
}

ui::Element school_button(const Json& record) {
  const std::string* name = string_member(record, "name");
  ui::Text label = look::text("     " + school_kind(record) + " " + (name ? *name : ""));
  label.width = ui::Length::fill();
  ui::Button b;
  b.content.push_back(std::move(label));
  b.look = look::school();
  b.on_press = msg::ChooseSchool{record};
  b.width = ui::Length::fill();
  b.height = ui::Length::fixed(SCHOOL_BUTTON_HEIGHT);
  return b;
}

}  // namespace

ChooseSchoolWindow::ChooseSchoolWindow() = default;

std::string ChooseSchoolWindow::title() const { return "Talvio - Choix de l'établissement"; }

Size ChooseSchoolWindow::size() const { return {550, 450}; }

std::optional<Command> ChooseSchoolWindow::update(const Message& message, Settings& settings) {
  if (std::holds_alternative<msg::SignoutPressed>(message)) {
    // The display name and the list stay in memory; the next start asks for a sign-in.
    settings.user_token.clear();
    save_settings(settings);
    return send_messages(msg::CloseWindow{own_id()}, msg::SpawnLogin{});
  }
  if (const auto* m = std::get_if<msg::ChooseSchool>(&message)) {
    settings.chosen_school = m->school;
    // Blocks this thread until the service has answered or failed.
    ConnectOutcome outcome = connect_school(m->school, settings);
    if (auto* answer = std::get_if<Json>(&outcome)) {
      return send_messages(msg::CloseWindow{own_id()}, msg::SpawnDownload{std::move(*answer)});
    }
    if (auto* command = std::get_if<Command>(&outcome)) return std::move(*command);
    return std::nullopt;  // an answer without a token changes nothing
  }
  return std::nullopt;
}

ui::Element ChooseSchoolWindow::view(const ui::Theme&, const Settings& settings) const {
  ui::Column root;
  root.padding = ui::Padding::all(10);
  root.width = ui::Length::fill();
  root.height = ui::Length::fill();
  auto& c = root.children;

  ui::Row header;
  header.spacing = 5;
  header.align = ui::Align::Center;
  header.width = ui::Length::fill();
  header.children.push_back(ui::Space{ui::Length::fill(), ui::Length::shrink()});
  ui::Text signed_in = look::text("Connecté en tant que");
  // Read as one with the name, which alone is too short to be read as the window opens.
  signed_in.accessible_name = "Connecté en tant que " + settings.display_name;
  header.children.push_back(std::move(signed_in));
  ui::Text name = look::text(settings.display_name);
  name.font = ui::Font::SansBold;
  header.children.push_back(std::move(name));

  ui::Row signout_content;
  signout_content.spacing = 5;
  signout_content.align = ui::Align::Center;
  signout_content.children.push_back(look::text("Ce n'est pas moi"));
  signout_content.children.push_back(ui::Image{"signout", 16, 16, {}});
  ui::Button signout;
  signout.content.push_back(std::move(signout_content));
  signout.look = look::signout();
  signout.on_press = msg::SignoutPressed{};
  // Named by what it shows, so that it can be asked for by its visible text.
  signout.accessible_description = "Se déconnecter";
  header.children.push_back(std::move(signout));
  c.push_back(std::move(header));

  c.push_back(ui::Space{ui::Length::shrink(), ui::Length::fill()});
  ui::Text question = look::text("A quel établissement\nsouhaitez-vous accéder ?", 30);
  question.role = ui::TextRole::Lead;
  c.push_back(std::move(question));
  c.push_back(ui::Space{ui::Length::shrink(), ui::Length::fixed(10)});

  ui::Column list;
  list.spacing = LIST_SPACING;
  list.width = ui::Length::fill();
  if (settings.schools.is_array()) {
    for (const Json& record : settings.schools) list.children.push_back(school_button(record));
  }
  ui::Scrollable scroll;
  scroll.content.push_back(std::move(list));
  scroll.width = ui::Length::fill();
  scroll.height = ui::Length::fixed(LIST_HEIGHT);
  c.push_back(std::move(scroll));

  c.push_back(ui::Space{ui::Length::shrink(), ui::Length::fill()});
  return root;
}

}  // namespace talvio
