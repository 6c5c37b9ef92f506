// Assembles the save pipeline for this edition and runs the widget-action loop until the
// extension's tab closes, then the shutdown chain.
#pragma once

#include "app/app_context.h"
#include "save/acquisition.h"
#include "save/save_context.h"

namespace kivo::app {

// This edition's constants for the save pipeline.
save::VendorSpec edition_vendor_spec();

// The SaveContext with this edition's renderers and the real windows.
save::SaveContext build_save_context(const AppContext& ctx);
save::BridgeContext build_bridge_context(const AppContext& ctx, const save::VendorSpec& vendor);

// Pushes language, capabilities, realtime state and keep-on-top to the widget, and keeps the
// language in step afterwards.
void init_widget_state_push(bridge::LocalReceiver* receiver);

// Runs until "tab_closed"; returns the process exit code.
int run_main_loop(AppContext& ctx);

}  // namespace kivo::app
