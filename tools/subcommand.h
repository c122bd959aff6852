// The subcommands of vesk-fm register themselves with a static Registration,
// so adding one needs no edit elsewhere. Each cmd_*.cpp holds the subcommands
// of one library area, which share that area's argument and report helpers.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vesk::tool {

enum ExitStatus { kSuccess = 0, kFailed = 1, kBadUsage = 2 };

struct Subcommand {
    const char* name;
    const char* synopsis;  // one line: "copy-file SRC DST [--owner UID:GID]"
    const char* help;      // what it does, its options and what it prints
    // args: the words after the subcommand's name. Returns an ExitStatus.
    int (*run)(const std::vector<std::string>& args);
};

struct Registration {
    explicit Registration(const Subcommand& command);
};

const std::vector<Subcommand>& subcommands();

// Helpers shared by the subcommands.
bool wantsHelp(const std::vector<std::string>& args);
int badUsage(const Subcommand& command, const char* why);
int badUsage(const Subcommand& command, const std::string& why);
// Checks the words left once a subcommand has taken its options: an option
// given without its value, an unknown option (before a "--", which is
// dropped), more operands than `most` or fewer than `least` each give their
// own usage error, `missing` naming what the operands should be. Returns
// kSuccess when the operands are right.
int checkOperands(const Subcommand& command, std::vector<std::string>* args, size_t least,
                  size_t most, const char* missing);
// Parses a decimal int; false when the text is not one.
bool parseInt(const std::string& text, long long* value);
// Parses an Android user id: from 0 to the highest user whose first uid
// (user id * 100000) still fits an int; false otherwise.
bool parseUserId(const std::string& text, int* user);
// What badUsage says when --user is missing or parseUserId refuses it.
extern const char kUserIdRule[];
// Whether a word is meant as an option: "-1" is a negative number, which
// the subcommand refuses in its own words.
bool looksLikeOption(const std::string& word);
// Finds "--name VALUE" and removes both words; false when absent. A name
// with no word after it is removed too, and checkOperands reports it.
bool takeOption(std::vector<std::string>* args, const char* name, std::string* value);
// Finds "--name" and removes it; false when absent.
bool takeFlag(std::vector<std::string>* args, const char* name);
// A path operand as the operator's shell means it: a relative one is taken
// from the working directory here, since the copy operations make the
// parents of a relative destination from "/".
std::string absolutePath(const std::string& path);
// Builds an argument vector "name", args..., NULL whose texts live in storage.
std::vector<char*> argumentVector(const char* name, std::vector<std::string>* storage);

}  // namespace vesk::tool
