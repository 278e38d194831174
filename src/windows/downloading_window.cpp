/*
 * Shows the progress of a file synchronisation and, once it ends, asks for its window to close and
 * the software to start. The subscription starts the synchronisation and turns its events into
 * messages; update stores each one's step text and percentage, which title and view then render.
 * The server answer given at construction is kept whole, since its file list feeds the
 * synchronisation and the full answer is needed again to start the software.
 */
#include "windows/downloading_window.hpp"

#include <charconv>
#include <cmath>

#include "sync/file_sync.hpp"
#include "sync/start_software.hpp"
#include "windows/look.hpp"

namespace talvio {

namespace {

// Two decimals with a point whatever the locale (the toolkit takes LC_NUMERIC from the
// desktop, where printf would write a comma); ties to even, as to_chars rounds the float's
// exact value. A progress that is not a number reads 0.00; an infinite one reads 100.00.
std::string two_decimals(float value) {
  if (std::isnan(value)) value = 0.0f;
  if (std::isinf(value)) value = value > 0 ? 100.0f : 0.0f;
  // The largest finite float has 39 digits before the point; with a sign, the point and two
  // decimals that makes 43 characters, so 64 suffice and the error code is not read.
  char buf[64];
  // Widening to double is exact, so the rounding sees the float's own value: 0.125 gives "0.12".
  const auto end =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 2);
  return std::string(buf, end.ptr);
}

// The bar's value within 0..100; not a number shows an empty bar.
float bar_value(float value) {
  if (std::isnan(value)) return 0.0f;
  return std::fmin(100.0f, std::fmax(0.0f, value));
}

// The step must end with its own space: "Etape 1/3 - Vérification " with 3 and 12 gives "Etape 1/3
// - Vérification 3/12".
std::string counted(const char* step, std::uint64_t current, std::uint64_t total) {
  return std::string(step) + std::to_string(current) + "/" + std::to_string(total);
}

// Carries the synchronisation's events to the runtime as messages.
class SyncMessages : public MessageStream {
 public:
  explicit SyncMessages(std::shared_ptr<const Json> files)
      : stream_(synchronise_files(std::move(files))) {}
  std::optional<Message> next() override {
    auto event = stream_->next();
    // The end of the synchronisation's events is passed on as the end of the messages.
    if (!event) return std::nullopt;
    std::optional<Message> out(std::in_place, std::in_place_type<msg::DownloadProgressed>);
    std::get<msg::DownloadProgressed>(*out).progress = std::move(*event);
    return out;
  }
  void cancel() override { stream_->cancel(); }

 private:
  std::unique_ptr<SyncStream> stream_;
};

const ui::Color TRACK_GREY{200, 200, 200};

}  // namespace

// files_ points at the "files" member inside the answer while sharing ownership of the whole of
// it, so the list is not copied and stays valid as long as either pointer lives. It reads answer_,
// which must therefore be declared before it in the class. Without such a member, files_ is a
// default-constructed Json, never a null pointer.
DownloadingWindow::DownloadingWindow(Json answer)
    : answer_(std::make_shared<const Json>(std::move(answer))),
      files_(answer_->is_object() && answer_->contains("files")
                 ? std::shared_ptr<const Json>(answer_, &answer_->at("files"))
                 : std::make_shared<const Json>()) {}

std::string DownloadingWindow::title() const {
  return "Talvio - Mise à jour " + two_decimals(progress_) + "%";
}

Size DownloadingWindow::size() const { return {700, 308}; }

std::optional<Command> DownloadingWindow::update(const Message& message, Settings& settings) {
  if (const auto* m = std::get_if<msg::DownloadProgressed>(&message)) {
    const DownloadProgress& p = m->progress;
    if (std::holds_alternative<progress::Started>(p)) {
      step_text_ = "Etape 0/3 - Lancement...";
      progress_ = 0.0f;
    } else if (const auto* c = std::get_if<progress::Check>(&p)) {
      step_text_ = counted("Etape 1/3 - Vérification ", c->current, c->total);
      progress_ = c->percentage;
    } else if (const auto* d = std::get_if<progress::Download>(&p)) {
      step_text_ = counted("Etape 2/3 - Téléchargement ", d->current, d->total);
      progress_ = d->percentage;
    } else if (const auto* k = std::get_if<progress::Clean>(&p)) {
      step_text_ = counted("Etape 3/3 - Optimisation ", k->current, k->total);
      progress_ = k->percentage;
    } else {
      // Reached by whatever alternative the tests above leave over, so a new kind of progress
      // needs its own branch or it would end the window.
      step_text_ = "Etape 4/3 - Finalisation";
      progress_ = 100.0f;
      // Its id is given before it can receive events; without one, the event is not its own.
      if (!id()) return std::nullopt;
      return send_messages(Message{msg::CloseWindow{own_id()}}, Message{msg::StartSoftware{}});
    }
    // An empty command says the event was taken; nullopt, below, leaves a message unhandled.
    return Command::none();
  }
  if (std::holds_alternative<msg::StartSoftware>(message)) {
    start_software(settings, *answer_);
    return Command::none();
  }
  return std::nullopt;
}

ui::Element DownloadingWindow::view(const ui::Theme&, const Settings&) const {
  ui::Column column;
  column.padding = ui::Padding::all(50);
  column.spacing = 0;
  column.align = ui::Align::Start;
  column.width = ui::Length::fill();

  column.children.push_back(look::text("Mise à jour · " + two_decimals(progress_) + "%", 40));
  column.children.push_back(
      look::text("Veuillez patienter pendant que nous mettons à jour Talvio."));
  column.children.push_back(ui::Space{ui::Length::shrink(), ui::Length::fixed(50)});

  ui::ProgressBar bar;
  bar.min = 0;
  bar.max = 100;
  // The clamp is for the bar alone: at 104.5 it is drawn full, while the title and heading read
  // 104.50%.
  bar.value = bar_value(progress_);
  bar.width = ui::Length::fill();
  bar.height = 30;
  bar.track = TRACK_GREY;
  bar.fill = look::GREEN;
  bar.radius = 3;
  bar.accessible_name = "Progression de la mise à jour";
  bar.accessible_step = step_text_;
  column.children.push_back(bar);

  ui::Text step = look::text(step_text_);
  step.color = look::MUTED_GREY;
  step.width = ui::Length::fill();
  step.align_x = ui::Align::Center;
  column.children.push_back(step);

  column.children.push_back(ui::Space{ui::Length::shrink(), ui::Length::fixed(30)});

  ui::Text footer =
      look::text("Talvio démarrera dès la fin de la mise à jour.", 18);
  footer.width = ui::Length::fill();
  footer.align_x = ui::Align::End;
  column.children.push_back(footer);
  return column;
}

std::optional<Subscription> DownloadingWindow::subscription() const {
  // The lambda holds its own share of the list rather than the window, so it can outlive the
  // window. Each call of it starts a new synchronisation.
  return Subscription{"talvio-file-synchronisation",
                      [files = files_] { return std::make_unique<SyncMessages>(files); }};
}

}  // namespace talvio
