/*
 * Turns the program's arguments into a call of one command handler, or into help, a completion
 * script or a usage error. Execute declares the commands with CLI11, binds their options to local
 * variables, sorts out the words before the parse, sets the log level and dispatches on the
 * subcommand that Selected finds. Flag lists in the help come from those declarations, while the
 * completion script and the usage arguments are written by hand. A usage error is both printed and
 * returned to the caller.
 */
#include "cmd/agent/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "base/fmt.h"
#include "pkg/helpers/logger.h"

namespace agent::cmd {
namespace {

constexpr std::string_view kHelpShort = "shows the help of a command";
constexpr std::string_view kCompletionShort =
    "prints a shell completion script (bash): source <(%s completion bash)";

// What the help shows after a command's name in its usage line.
std::string UsageArgs(const CLI::App& cmd) {
  const std::string& n = cmd.get_name();
  // The root is recognised by having no parent; a command not named below falls through to plain
  // "[flags]".
  if (cmd.get_parent() == nullptr) return "<command> [flags]";
  if (n == "console") return "[flags] [--] [program [arguments...]]";
  if (n == "service") return "[flags] [start|stop|restart|install|uninstall]";
  if (n == "help") return "[command]";
  if (n == "completion") return "bash";
  return "[flags]";
}

// Short names come before long ones and the value's type follows, as in "-o, --output string". A
// type size of 0 marks a flag that takes no value, so no type is shown.
std::string FlagNames(const CLI::Option& opt) {
  std::string names;
  for (const std::string& s : opt.get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const std::string& l : opt.get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  if (opt.get_type_size() != 0) names += " " + opt.get_type_name();
  return names;
}

// Text already as wide as the column is returned uncut. Callers pass the longest width plus 2, so
// when "completion" with its 10 letters is the longest, "console" gets 5 spaces.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The usage part of a command's help: usage line, commands, flags.
std::string Usage(const CLI::App& cmd, std::string_view root) {
  std::string text = "Usage:\n  ";
  text += std::string(root);
  if (cmd.get_parent() != nullptr) text += " " + cmd.get_name();
  text += " " + UsageArgs(cmd) + "\n";

  // The accept-all filter makes CLI11 list the declared subcommands; without a filter it lists
  // those the parse selected, which is what Selected relies on.
  const std::vector<const CLI::App*> subs =
      cmd.get_subcommands([](const CLI::App*) { return true; });
  if (!subs.empty()) {
    size_t width = 0;
    for (const CLI::App* s : subs) width = std::max(width, s->get_name().size());
    text += "\nCommands:\n";
    for (const CLI::App* s : subs) {
      text += "  " + Pad(s->get_name(), width + 2) + s->get_description() + "\n";
    }
  }

  std::vector<std::pair<std::string, std::string>> flags;
  for (const CLI::Option* opt : cmd.get_options()) {
    // Positionals are left out here, since UsageArgs covers them in the usage line.
    if (opt->get_positional()) continue;
    std::string desc = opt->get_description();
    if (!opt->get_default_str().empty()) desc += " (default \"" + opt->get_default_str() + "\")";
    if (opt->get_required()) desc += " (required)";
    flags.emplace_back(FlagNames(*opt), desc);
  }
  if (!flags.empty()) {
    size_t width = 0;
    for (const auto& f : flags) width = std::max(width, f.first.size());
    text += "\nFlags:\n";
    for (const auto& [names, desc] : flags) text += "  " + Pad(names, width + 2) + desc + "\n";
  }
  if (!subs.empty()) {
    text += base::Sprintf("\nRun \"%s help <command>\" for more about a command.\n", root);
  }
  return text;
}

std::string Help(const CLI::App& cmd, std::string_view root) {
  return cmd.get_description() + "\n\n" + Usage(cmd, root);
}

// The deepest command the parse selected (the root when none).
const CLI::App* Selected(const CLI::App& root) {
  const CLI::App* cmd = &root;
  for (;;) {
    // Taking the first is enough: Execute allows the root at most one selected subcommand, and the
    // subcommands declare none of their own.
    const std::vector<CLI::App*> subs = cmd->get_subcommands();
    if (subs.empty()) return cmd;
    cmd = subs.front();
  }
}

// The function name is the program's with a leading underscore and each character that is not a
// letter or digit replaced, so "my-agent" becomes "_my_agent". The numbered verbs let both names
// appear more than once in the script. Command and flag words are literal text, so a change to the
// commands in Execute has to be repeated here.
std::string CompletionScript(std::string_view name) {
  std::string fn = "_";
  for (char c : name) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return base::Sprintf(
      "# bash completion for %[1]s\n"
      "%[2]s() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"${COMP_WORDS[1]}\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W 'console service version ssc help completion -h --help' "
      "-- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  case \"$cmd\" in\n"
      "    console) COMPREPLY=($(compgen -W '-s --self-register -h --help' -c -- \"$cur\")) ;;\n"
      "    service) COMPREPLY=($(compgen -W 'start stop restart install uninstall -s "
      "--self-register -h --help' -- \"$cur\")) ;;\n"
      "    ssc) COMPREPLY=($(compgen -W '-o --output -n --name -d --dns -i --ip -h --help' "
      "-- \"$cur\")) ;;\n"
      "    help) COMPREPLY=($(compgen -W 'console service version ssc completion' -- "
      "\"$cur\")) ;;\n"
      "    completion) COMPREPLY=($(compgen -W 'bash' -- \"$cur\")) ;;\n"
      "  esac\n"
      "}\n"
      "complete -o default -F %[2]s %[1]s\n",
      name, fn);
}

// A usage error: "Error:" with the text and the command's usage, returned for the fatal
// record.
base::Error UsageError(std::ostream& err, const CLI::App& cmd, std::string_view root,
                       const std::string& text) {
  err << "Error: " << text << "\n" << Usage(cmd, root);
  return base::New(text);
}

bool IsCommandWord(std::string_view w) { return !w.empty() && w[0] != '-'; }

// The command of root named `name`, or null.
const CLI::App* Find(const CLI::App& root, std::string_view name) {
  const std::vector<const CLI::App*> subs =
      root.get_subcommands([name](const CLI::App* s) { return s->get_name() == name; });
  return subs.empty() ? nullptr : subs.front();
}

}  // namespace

// An empty value falls back to def, and case is ignored, so "WARN" gives kWarn. The error quotes
// the text as it was given, not the lowered copy.
base::Result<helpers::Level> parseLogLevel(std::string_view value, std::string_view def) {
  const std::string_view given = value.empty() ? def : value;
  std::string lower(given);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return helpers::Level::kDebug;
  if (lower == "info") return helpers::Level::kInfo;
  if (lower == "warn") return helpers::Level::kWarn;
  if (lower == "error") return helpers::Level::kError;
  return base::Errorf("unknown log level '%s': should be one of debug,info,warn,error", given);
}

base::Result<int> Execute(std::string_view name, const std::vector<std::string>& args,
                          const Commands& commands, std::ostream& err, std::ostream& out) {
  const std::string root_name(name);
  CLI::App root(std::string(kRootLong), root_name);
  root.set_help_flag("-h,--help", "shows this help");
  // Zero subcommands are allowed, so a bare call gets through the parse and reaches the root help
  // further down.
  root.require_subcommand(0, 1);

  // The parser keeps references to the variables bound to options and fills them during the parse,
  // so they have to outlive it.
  ConsoleArgs console_args;
  CLI::App* console = root.add_subcommand("console", std::string(kConsoleShort));
  console->add_flag("-s,--self-register", console_args.selfRegister,
                    std::string(kSelfRegisterHelp));
  // The first word that is not a flag starts the child's command line, taken as it is.
  console->prefix_command();

  ServiceArgs service_args;
  CLI::App* service = root.add_subcommand("service", std::string(kServiceShort));
  service->add_flag("-s,--self-register", service_args.selfRegister,
                    std::string(kSelfRegisterHelp));
  service->add_option("action", service_args.args, "the action");

  CLI::App* version = root.add_subcommand("version", std::string(kVersionShort));

  mTLS::SSCOptions ssc_options;
  CLI::App* ssc = root.add_subcommand(std::string(mTLS::kSSCCommand), std::string(mTLS::kSSCShort));
  ssc->add_option("-o,--output", ssc_options.output, std::string(mTLS::kSSCOutputHelp))
      ->required()
      ->type_name("string");
  ssc->add_option("-n,--name", ssc_options.name, std::string(mTLS::kSSCNameHelp))
      ->required()
      ->type_name("string")
      ->default_str("localhost");
  // Each use adds one value or several separated by commas, as the help's examples show (no
  // DNS name or IP address holds a comma).
  ssc->add_option("-d,--dns", ssc_options.dns, std::string(mTLS::kSSCDNSHelp))
      ->type_name("strings")
      ->delimiter(',')
      ->allow_extra_args(false);
  ssc->add_option("-i,--ip", ssc_options.ip, std::string(mTLS::kSSCIPHelp))
      ->type_name("strings")
      ->delimiter(',')
      ->allow_extra_args(false);

  std::string help_topic;
  CLI::App* help = root.add_subcommand("help", std::string(kHelpShort));
  help->add_option("command", help_topic, "the command");

  std::string shell;
  CLI::App* completion =
      root.add_subcommand("completion", base::Sprintf(kCompletionShort, root_name));
  completion->add_option("shell", shell, "the shell")->required();

  for (CLI::App* sub : root.get_subcommands([](CLI::App*) { return true; })) {
    sub->set_help_flag("-h,--help", "shows this help");
  }

  // The words for the parser; for `console`, a "--" before the program ends the flags.
  std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  const auto first_word = std::find_if(words.begin(), words.end(),
                                       [](const std::string& w) { return IsCommandWord(w); });
  if (first_word != words.end()) {
    const std::string& cmd = *first_word;
    // Checked before the parse, so that an unknown command gets this wording and the root's usage.
    // With flags alone there is no command word and the parser decides.
    if (Find(root, cmd) == nullptr) {
      return UsageError(err, root, root_name,
                        base::Sprintf("unknown command %q for %q", cmd, root_name));
    }
    if (cmd == "console") {
      // Separates the child's command line from the agent's flags. For "console -s -- prog -x" the
      // program becomes "prog -x" and the parser sees "console -s"; for "console prog -- x" the
      // scan stops at prog and leaves the words as they are.
      for (auto it = first_word + 1; it != words.end(); ++it) {
        if (*it == "--") {
          // Copied before the erase destroys these words. The erase also invalidates the iterator,
          // so the loop has to end right after it.
          console_args.program.assign(it + 1, words.end());
          words.erase(it, words.end());
          break;
        }
        if (IsCommandWord(*it)) break;
        // Before the program, only the command's own flags.
        if (*it != "-s" && *it != "--self-register" && *it != "-h" && *it != "--help") {
          // Without this refusal, prefix_command would take the unknown flag as the start of the
          // child's command line.
          return UsageError(err, *console, root_name, base::Sprintf("unknown flag: %s", *it));
        }
      }
    }
  }

  std::reverse(words.begin(), words.end());  // the parser takes them last first
  try {
    // CallForHelp derives from ParseError, so its handler has to come first, or a request for help
    // would be reported as a usage error.
    root.parse(words);
  } catch (const CLI::CallForHelp&) {
    err << Help(*Selected(root), root_name);
    return 0;
  } catch (const CLI::ParseError& e) {
    return UsageError(err, *Selected(root), root_name, e.what());
  }

  const CLI::App* chosen = Selected(root);
  if (chosen == &root) {
    err << Help(root, root_name);
    return 0;
  }

  // Before every command: the minimum log level.
  const char* level_text = std::getenv(std::string(kLogLevelEnv).c_str());
  // An unset variable counts as empty and gives info. This follows the parse, so "-h" is answered
  // even when the level is invalid.
  base::Result<helpers::Level> level = parseLogLevel(level_text ? level_text : "", "info");
  if (!level) return UsageError(err, *chosen, root_name, level.error().Message());
  helpers::SetMinLevel(*level);

  if (chosen == console) {
    // A program taken after "--" wins; otherwise the words the parser left over are used, and when
    // there are none RunConsole starts no child.
    if (console_args.program.empty()) console_args.program = console->remaining();
    return commands.console(console_args);
  }
  if (chosen == service) return commands.service(service_args);
  if (chosen == version) return commands.version();
  if (chosen == ssc) return commands.ssc(ssc_options);
  if (chosen == completion) {
    if (shell != "bash") {
      return UsageError(err, *completion, root_name,
                        base::Sprintf("unsupported shell %q: only bash", shell));
    }
    // The script goes to out while help and usage go to err, so a shell can source the output
    // directly.
    out << CompletionScript(root_name);
    return 0;
  }
  // help [command]
  if (help_topic.empty()) {
    err << Help(root, root_name);
    return 0;
  }
  const CLI::App* topic = Find(root, help_topic);
  if (topic == nullptr) {
    return UsageError(err, *help, root_name, base::Sprintf("unknown help topic %q", help_topic));
  }
  err << Help(*topic, root_name);
  return 0;
}

}  // namespace agent::cmd
