// Variables by name, as a .env defines them and as they are added to the
// environment: one value a name, the names in byte order.
#pragma once

#include <map>
#include <string>

using EnvEntries = std::map<std::string, std::string>;
