// The compiled catalogues (gettext .mo files made from po/*.po at build time), embedded as bytes.
#pragma once

#include <string_view>

namespace common::i18n
{

[[nodiscard]] std::string_view CatalogueZhCn();
[[nodiscard]] std::string_view CatalogueEn();

} // namespace common::i18n
