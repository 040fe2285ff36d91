#pragma once

#include <memory>

#include <QString>

#include "common/worddictionary.h"

namespace kv::server {

class AddressParser;

// kv_server's two text classifiers behind one object: the word dictionary,
// which weighs titles and texts by the user's words of table `words`, and the
// address learner, which learns the search, user and recurring pages of a
// site. Every JSON worker makes one, and with it a dictionary; the first
// dictionary of the process loads the word list.
//
// Nothing in kv_server sets an address learner; without one the operations
// that use it leave it out.
class WordTools
{
public:
    WordTools();
    ~WordTools();
    WordTools(const WordTools &) = delete;
    WordTools &operator=(const WordTools &) = delete;

    WordDictionary::Score titleScore(const QString &title);
    // The summed frequency of the words of the title last scored; 0 for an
    // empty text.
    int textWeight(const QString &text);
    // The text's weight less the address's score.
    int relevance(const QString &text, const QString &address);
    // Counts the text's words into table `words`.
    void learnText(const QString &text);
    // The address learner's score of the address; 0 for an empty address.
    int addressScore(const QString &address);
    // Counts the address into the address learner.
    void blockAddress(const QString &address);

    // For tests: the program never sets a learner.
    void setAddressParser(std::unique_ptr<AddressParser> parser);

private:
    std::unique_ptr<WordDictionary> m_dictionary;
    std::unique_ptr<AddressParser> m_addressParser;
};

} // namespace kv::server
