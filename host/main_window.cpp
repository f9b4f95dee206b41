#include "host/main_window.h"

#include <algorithm>
#include <array>

namespace vx::host {

BootSplash::Config main_window_splash(const std::filesystem::path& program_folder) {
  return BootSplash::Config{program_folder, kSplashLogoResource, 0xFFFFFF, 288.0f, 288.0f};
}

void apply_main_window_settings(platform::DesktopLifecycle& lifecycle, platform::WindowShell& window) {
  window.set_title(kWindowTitle);
  // Any other presenter keeps its own switches.
  (void)window.set_presenter_options(/*resizable=*/false, /*maximizable=*/false, /*minimizable=*/true);
  window.resize_client(platform::client_size_for_dpi(kLogicalClientSize, window.dpi()));
  place_main_window(window, window.outer_size());
  // What the window really got (shrunk to a small work area, say) is the size kept.
  auto client = window.client_size();
  std::int32_t dpi = window.dpi();
  if (lifecycle.window_alive() && client && dpi > 0) {
    lifecycle.set_logical_client_size(platform::logical_size(*client, dpi));
    lifecycle.apply_logical_client_size();
  }
}

void place_main_window(platform::WindowShell& window, platform::Size outer) {
  auto work_area = window.work_area();
  if (!work_area) {
    window.resize(outer);
    return;
  }
  platform::Point position = window.position();
  window.move_and_resize(platform::place_window(work_area, position.x, position.y, outer));
}

std::vector<diagnostics::kit::WindowFacts> main_window_facts(const platform::HeadlessWindowShell::State& state) {
  if (state.destroyed) return {};
  auto size = [](std::int32_t width, std::int32_t height) {
    return std::array<std::uint64_t, 2>{static_cast<std::uint64_t>(std::max(width, 0)),
                                        static_cast<std::uint64_t>(std::max(height, 0))};
  };
  diagnostics::kit::WindowFacts facts;
  facts.visible = state.visible;
  facts.minimized = state.show_state == platform::ShowState::kMinimized;
  facts.dpi = static_cast<std::uint32_t>(std::max(state.dpi, 0));
  const platform::Size client = state.client();
  facts.client = size(client.width, client.height);
  facts.outer = size(state.window.width(), state.window.height());
  if (state.work_area) facts.work_area = size(state.work_area->width(), state.work_area->height());
  return {facts};
}

MainWindowFactsRegistration::MainWindowFactsRegistration(const platform::HeadlessWindowShell& shell)
    : cell_(std::make_shared<Cell>()) {
  cell_->shell = &shell;
  diagnostics::kit::set_snapshot_windows([cell = cell_]() -> std::vector<diagnostics::kit::WindowFacts> {
    std::lock_guard lock(cell->mutex);
    if (cell->shell == nullptr) return {};
    return main_window_facts(cell->shell->state());
  });
}

MainWindowFactsRegistration::~MainWindowFactsRegistration() {
  diagnostics::kit::set_snapshot_windows({});
  std::lock_guard lock(cell_->mutex);
  cell_->shell = nullptr;
}

}  // namespace vx::host
