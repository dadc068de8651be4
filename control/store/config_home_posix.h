// config_home_posix.h: where the program keeps its per-user files on a POSIX system: the folder
// named after the store's key path below the user's configuration folder.
#pragma once

#include <string>
#include <string_view>

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config (the home from the user
// database when HOME is unset or not absolute); "" when no home is known.
std::string user_config_home();

// The folder of a store key path "Software\Maker\Product\Version": <config home>/Maker/Product/
// Version (a first "Software" part stands for the configuration folder itself). "" when no home is
// known, or when a part of the path is empty, "." or "..", or holds a '/'.
std::string store_folder(const char *key_path);

// True when a and b are the same text but for the case of ASCII letters: the registry's way of
// comparing key and value names, which the file store keeps.
bool same_ascii_letters(std::string_view a, std::string_view b);
