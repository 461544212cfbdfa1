// Command-line flags for the generator's parameters, shared by the tools
// that generate stores (whatsapp-gen, whatsapp-bench).
#pragma once

#include <string>

#include "whatsapp_gen.h"

namespace corvane_storegen {

// Whether flag (e.g. "--messages") names a generator parameter.
bool IsWhatsAppGenOption(const std::string& flag);
// Sets the parameter that flag names from value; empty on success, else why not.
std::string ApplyWhatsAppGenOption(WhatsAppGenParams& params, const std::string& flag,
                                   const std::string& value);
// One line per flag, with its default.
std::string WhatsAppGenOptionsHelp(const WhatsAppGenParams& defaults);

}  // namespace corvane_storegen
