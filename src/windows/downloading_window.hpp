#pragma once
#include <memory>
#include <optional>
#include <string>

#include "windows/window.hpp"

namespace talvio {

class DownloadingWindow : public Window {
 public:
  explicit DownloadingWindow(Json answer);

  std::string title() const override;
  Size size() const override;
  std::optional<Command> update(const Message& message, Settings& settings) override;
  ui::Element view(const ui::Theme& theme, const Settings& settings) const override;
  std::optional<Subscription> subscription() const override;

 private:
  std::string step_text_;
  float progress_ = 0.0f;
  // The connection answer, and its file list shared with the subscription, never copied: the
  // subscription is asked for after every batch of messages, and may be made more than once.
  std::shared_ptr<const Json> answer_;
  std::shared_ptr<const Json> files_;  // within answer_, or an absent list
};

}  // namespace talvio
