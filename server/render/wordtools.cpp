/*
 * Forwards scoring and learning to a word dictionary backed by its own DataBase storage and, when
 * one is set, to an address parser. Each address operation checks for the parser first, so a
 * WordTools without one still answers.
 */
#include "server/render/wordtools.h"

#include "server/render/addressparser.h"
#include "server/web/database.h"

namespace kv::server {

// The dictionary has a connection of its own to the user database, opened in
// this thread: "scan.db3" unless "about/dbPath" names the file.
WordTools::WordTools()
    : m_dictionary(std::make_unique<WordDictionary>(std::make_unique<DataBaseWordStorage<DataBase>>(
        std::make_unique<DataBase>(QStringLiteral("scan.db3"), QStringLiteral("WordDictionary::WordDictionary()")))))
{ }

WordTools::~WordTools() = default;

WordDictionary::Score WordTools::titleScore(const QString &title)
{
    return m_dictionary->scoreTitle(title);
}

int WordTools::textWeight(const QString &text)
{
    if (text.isEmpty())
        return 0;
    return m_dictionary->frequencySum(text);
}

int WordTools::relevance(const QString &text, const QString &address)
{
    const int weight = m_dictionary->frequencySum(text);
    // E.g. a text weight of 12 and an address score of 5 give 7; without a parser the result is
    // the weight alone, 12.
    return m_addressParser ? weight - m_addressParser->score(address) : weight;
}

void WordTools::learnText(const QString &text)
{
    m_dictionary->addText(text);
}

int WordTools::addressScore(const QString &address)
{
    if (address.isEmpty() || !m_addressParser)
        return 0;
    return m_addressParser->score(address);
}

void WordTools::blockAddress(const QString &address)
{
    if (m_addressParser)
        m_addressParser->block(address);
}

void WordTools::setAddressParser(std::unique_ptr<AddressParser> parser)
{
    // Replaces any earlier parser, which is destroyed; a null parser turns the address operations
    // off again.
    m_addressParser = std::move(parser);
}

} // namespace kv::server
