#pragma once
// The shared look of the windows: palette, button and input looks, the settings button.
#include "core/message.hpp"
#include "ui/element.hpp"

namespace talvio::look {

inline constexpr ui::Color GREEN{19, 123, 72};
inline constexpr ui::Color DARK_GREEN{0, 99, 14};
inline constexpr ui::Color LIGHT_GREEN{158, 246, 202};
inline constexpr ui::Color LINK_BLUE{0, 70, 136};
inline constexpr ui::Color MUTED_GREY{110, 110, 110};
inline constexpr ui::Color OUTLINE_GREY{100, 100, 100};
inline constexpr ui::Color ERROR_RED{255, 0, 0};
inline constexpr ui::Color WHITE{255, 255, 255};
inline constexpr ui::Color BLACK{0, 0, 0};
inline constexpr ui::Color TRANSPARENT{0, 0, 0, 0.0f};

// The light theme's text-input border colours (normal, focused).
inline constexpr ui::Color THEME_INPUT_BORDER{160, 160, 160};
inline constexpr ui::Color THEME_INPUT_BORDER_FOCUSED{48, 140, 198};

// BorderColours: initial (the theme's) and error (both red) values.
ui::BorderColours border_colours_initial();
ui::BorderColours border_colours_error();

// The flat look: transparent, no outline, unchanged on hover.
ui::ButtonLook flat();
// Login window looks.
ui::ButtonLook link();
ui::ButtonLook pill_outline();
ui::ButtonLook outline();
ui::ButtonLook filled();
// School choice window looks.
ui::ButtonLook signout();
ui::ButtonLook school();

// The 30 x 30 settings button of the message and login windows.
ui::Element settings_button(WindowId id);

// Text with the default font at `size`, in the theme's colour.
ui::Text text(std::string content, float size = 16);

}  // namespace talvio::look
