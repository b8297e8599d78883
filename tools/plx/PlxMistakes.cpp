// Unknown commands and options, found before the parser or any request sees them.
#include "PlxMistakes.h"

#include <algorithm>

namespace plx {

namespace {

// Edit distance with adjacent transpositions ("--tikcet" is one step from "--ticket").
size_t editDistance(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    const size_t m = b.size();
    // d[i][j] holds the distance between the first i characters of a and the first j of b. Row 0
    // and column 0 compare with an empty text, so they are plain lengths, and the answer ends up
    // in d[n][m].
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = 0; i <= n; ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= m; ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a character of a, inserting one of b, or replacing one,
            // which is free when the two are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost one step instead of two replacements: for "pnig" and
            // "ping", d[3][3] becomes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// An option of app named as written ("--ticket", "-h"), or null.
const CLI::Option* findOption(const CLI::App& app, const std::string& written) {
    for (const CLI::Option* option : app.get_options()) {
        // Positionals are matched by their place, not by a written name.
        if (option->get_positional())
            continue;
        for (const std::string& name : option->get_lnames())
            if (written == "--" + name)
                return option;
        for (const std::string& name : option->get_snames())
            if (written == "-" + name)
                return option;
    }
    return nullptr;
}

// Appends to names, so that a command's options and the application's can be gathered in one list.
// Short names are left out of the suggestions.
void addOptionNames(const CLI::App& app, std::vector<std::string>& names) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
    }
}

const CLI::App* findCommand(const CLI::App& app, const std::string& name) {
    // The empty filter selects all registered subcommands; the overload without an argument would
    // give only those already parsed, and this runs before parsing.
    for (const CLI::App* command : app.get_subcommands({}))
        if (command->get_name() == name)
            return command;
    return nullptr;
}

std::vector<std::string> commandNames(const CLI::App& app, bool withHelp) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands({}))
        names.push_back(command->get_name());
    if (withHelp)
        names.emplace_back("help");
    return names;
}

std::string withSuggestion(std::string message, const std::string& suggestion) {
    if (!suggestion.empty())
        message += " (did you mean " + suggestion + "?)";
    return message;
}

// A lone "-" does not count as an option and is handled as a plain word.
bool looksLikeOption(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-';
}

} // namespace

std::string nearestName(const std::string& name, const std::vector<std::string>& candidates) {
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& candidate : candidates) {
        const size_t distance = editDistance(name, candidate);
        // The strict comparison keeps the earliest candidate on a tie, so the order of the list
        // matters.
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // Near enough: a third of the name's letters wrong at most, and always two.
    const size_t letters = name.size() - std::min<size_t>(name.find_first_not_of('-'), name.size());
    // "--connect-timeout" has 15 characters after its leading dashes, so up to 5 edits pass;
    // "--user" has 4, so the floor of 2 applies. A name made only of dashes counts as 0 letters.
    return !best.empty() && bestDistance <= std::max<size_t>(2, letters / 3) ? best : std::string();
}

// Walks the arguments once and returns at the first mistake. Until a command is found, a plain
// word must name one; after that, plain words are its positionals and are not judged.
CommandLineCheck checkCommandLine(const CLI::App& app, const std::vector<std::string>& args) {
    CommandLineCheck check;
    const CLI::App* command = nullptr;
    bool help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // What follows "--" is positional for the parser, so nothing there can be an unknown
        // option.
        if (arg == "--")
            break;
        if (looksLikeOption(arg)) {
            // "--cookie=a=b" is looked up as "--cookie"; without '=' the whole argument is kept.
            const std::string written = arg.substr(0, arg.find('='));
            // A command's own options first; the application's (--trace, --json, --help) apply
            // everywhere.
            const CLI::Option* option = command != nullptr ? findOption(*command, written) : nullptr;
            if (option == nullptr)
                option = findOption(app, written);
            if (option == nullptr) {
                std::vector<std::string> names;
                if (command != nullptr)
                    addOptionNames(*command, names);
                addOptionNames(app, names);
                check.outcome = CommandLineCheck::Mistake;
                check.command = command;
                check.message = withSuggestion("unknown option " + written, nearestName(written, names));
                return check;
            }
            // Without this skip, the value in "--ticket ping" would be taken for a command. A
            // value attached with '=' uses up no further argument.
            if (option->get_items_expected_max() > 0 && arg.find('=') == std::string::npos)
                ++i; // its value, which may begin with '-'
            continue;
        }
        if (command != nullptr && !help)
            continue; // a positional argument of the command
        const CLI::App* named = findCommand(app, arg);
        // A registered command called "help" would take precedence over this built-in word.
        if (named == nullptr && !help && arg == "help") {
            help = true;
            continue;
        }
        if (named == nullptr) {
            check.outcome = CommandLineCheck::Mistake;
            check.message =
                withSuggestion("unknown command " + arg, nearestName(arg, commandNames(app, !help)));
            return check;
        }
        // Arguments after the command named to "help" are not checked.
        if (help) {
            check.outcome = CommandLineCheck::Help;
            check.command = named;
            return check;
        }
        command = named;
    }
    // Reached when no command followed "help"; command is then null.
    if (help)
        check.outcome = CommandLineCheck::Help;
    check.command = command;
    return check;
}

} // namespace plx
