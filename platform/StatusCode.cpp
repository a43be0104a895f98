/*
 * Converts between internal status codes and public numbers, and finds the text for a public
 * number. One table serves both number and text; its row position is the internal code, so rows
 * must keep the order of the enum. The older form differs only in not knowing 2015.
 */
#include "platform/StatusCode.h"

#include <array>

namespace {

struct Row {
    std::uint32_t number;
    const char* text;
};

// Indexed by internal code.
constexpr std::array<Row, 18> kRows = {{
    {1000, "OK"},
    {1001, "More data available"},
    {2000, "Interface unavailable"},
    {2001, "Time out"},
    {2002, "Invalid parameters"},
    {2003, "Insufficient memory"},
    {2004, "Cancelled"},
    {2005, "Not connected"},
    {2006, "Function not supported"},
    {2007, "Stopped"},
    {2008, "Data fault"},
    {2009, "Incompatible version"},
    {2010, "Not available"},
    {2011, "Sorn System, or Sorn Device Driver, not installed"},
    {2012, "Unknown version"},
    {2013, "Already in progress"},
    {2014, "Internal error"},
    {2015, "Sorn System is installed but not running"},
}};

// Also the regular number of IncompatibleVersion, so converting it back gives 11.
constexpr std::uint32_t kUnknownToPublic = 2009;

}  // namespace

std::uint32_t StatusCode::ToPublic(std::int32_t code, StatusForm form) {
    // The range check guards the table index; code 13, for example, gives 2011.
    if (code >= Ok && code <= InternalError) return kRows[static_cast<std::size_t>(code)].number;
    if (code == InstalledButNotRunning && form == StatusForm::V1_1) return kRows[InstalledButNotRunning].number;
    return kUnknownToPublic;
}

std::int32_t StatusCode::FromPublic(std::uint32_t number, StatusForm form) {
    std::int32_t code = FunctionNotSupported;
    // 1000 and 1001 become 0 and 1; below, 2000 to 2014 become 2 to 16.
    if (number == 1000 || number == 1001) code = static_cast<std::int32_t>(number - 1000);
    else if (number >= 2000 && number <= 2014) code = static_cast<std::int32_t>(number - 2000 + InterfaceUnavailable);
    if (code == FunctionNotSupported && number == 2015 && form == StatusForm::V1_1) code = InstalledButNotRunning;
    return code;
}

const char* StatusCode::PublicText(std::uint32_t number, StatusForm form) {
    // 3000 becomes code 8, then 2006, so it reads "Function not supported".
    const std::uint32_t mapped = ToPublic(FromPublic(number, form), form);
    for (const Row& row : kRows)
        if (row.number == mapped) return row.text;
    return kRows[FunctionNotSupported].text;  // not reached: mapped is always a row
}
