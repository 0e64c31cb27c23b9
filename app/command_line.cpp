/*
 * Turns the arguments into an exit code, or nothing, with a parser that lives only for this call.
 * Two name lists feed Qt's options into it as hidden ones, so parsing accepts them, and their
 * values are not read here. The checks then run in a fixed order: parse error, stray argument,
 * help, version. The first that applies prints its text and ends the call, errors on stderr and
 * answers on stdout.
 */
#include "app/command_line.h"

#include "app/constants.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>

namespace command_line {

namespace {

// The options QApplication reads itself, with a value or without: accepted and left to it.
const QStringList& qt_options_with_value() {
    static const QStringList names{
        QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
        QStringLiteral("qwindowgeometry"), QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"),    QStringLiteral("style"),
        QStringLiteral("stylesheet"),      QStringLiteral("session"),
        QStringLiteral("display"),         QStringLiteral("geometry")};
    return names;
}

const QStringList& qt_flags() {
    static const QStringList names{QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                   QStringLiteral("nograb"), QStringLiteral("dograb"),
                                   QStringLiteral("sync")};
    return names;
}

// The value name decides how the option parses: a non-empty one makes it take a value, an empty
// one makes it a flag. So "-style fusion" uses up both words, while "-sync fusion" leaves "fusion"
// as a stray argument.
void add_hidden(QCommandLineParser& parser, const QString& name, const QString& value_name) {
    QCommandLineOption option(name);
    option.setValueName(value_name);
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
}

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

} // namespace

std::optional<int> handle(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // first() needs a non-empty list, hence the fixed name when argc is 0. A path such as
    // "/usr/bin/quorvane" is cut to "quorvane".
    const QString program =
        arguments.isEmpty() ? QStringLiteral("quorvane") : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options are single-dash words ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Anonymous, end-to-end encrypted chat, calls and file transfer between "
                       "two people over Tor onion services."));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption version_option = parser.addVersionOption();
    for (const QString& name : qt_options_with_value()) {
        add_hidden(parser, name, QStringLiteral("value"));
    }
    for (const QString& name : qt_flags()) {
        add_hidden(parser, name, QString());
    }

    // parse() only reports failure, whereas process() would print the message and exit by itself.
    if (!parser.parse(arguments)) {
        print(stderr, QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                          .arg(program, parser.errorText()));
        return 2;
    }
    // Checked before help, so "--help extra" is refused with 2 and shows no help text.
    if (!parser.positionalArguments().isEmpty()) {
        print(stderr, QStringLiteral("%1: Unexpected argument '%2'.\nTry '%1 --help' for more "
                                     "information.\n")
                          .arg(program, parser.positionalArguments().first()));
        return 2;
    }
    // --help-all would add Qt's own options, which Qt lists only once it runs.
    if (parser.isSet(help_option) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object the parser cannot know the program's name.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), program);
        print(stdout, text);
        return 0;
    }
    if (parser.isSet(version_option)) {
        print(stdout, QStringLiteral("%1 %2\n").arg(QString::fromLatin1(APP_NAME),
                                                    QStringLiteral(QUORVANE_VERSION)));
        return 0;
    }
    // argv was only read, so QApplication still finds its options there.
    return std::nullopt;
}

} // namespace command_line
