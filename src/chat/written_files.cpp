/*
 * Shows a chat's written files newest first as a list model. setFiles reconciles the shown rows
 * with a new list in place, matching rows by path, so views get insert, move, change and remove
 * signals instead of a reset. data() derives the base name, folder and tool label from each entry
 * on request.
 */
#include "chat/written_files.h"

#include "chat/artifact_rules.h"

#include <algorithm>

WrittenFilesModel::WrittenFilesModel(QObject *parent) : QAbstractListModel(parent)
{
}

QString WrittenFilesModel::keyOf(const WrittenFile &file)
{
    return file.path;
}

void WrittenFilesModel::setFiles(const QList<WrittenFile> &oldestFirst)
{
    // The log keeps its entries oldest first; the rows show them in reverse.
    QList<WrittenFile> target(oldestFirst.crbegin(), oldestFirst.crend());
    // Row by row: a shown entry of the same key is moved up to its new place and updated; an
    // unknown one is inserted; what is left over at the end goes.
    for (int i = 0; i < target.size(); ++i) {
        const QString key = keyOf(target.at(i));
        int found = -1;
        // Only rows from i on are searched, since those before i already match the target.
        for (int j = i; j < m_rows.size(); ++j)
            if (keyOf(m_rows.at(j)) == key) {
                found = j;
                break;
            }
        if (found < 0) {
            beginInsertRows({}, i, i);
            m_rows.insert(i, target.at(i));
            endInsertRows();
            continue;
        }
        if (found != i) {
            // found lies below i in the list, so the row moves up to i and the rows between shift
            // down. Example: shown a, b, c with target c, a: c moves from 2 to 0 giving c, a, b; a
            // then matches in place; b is removed at the end.
            beginMoveRows({}, found, found, {}, i);
            m_rows.move(found, i);
            endMoveRows();
        }
        // A kept row whose other fields changed, such as its preview, is replaced in place and
        // reported as changed.
        if (!(m_rows.at(i) == target.at(i))) {
            m_rows[i] = target.at(i);
            Q_EMIT dataChanged(index(i), index(i));
        }
    }
    if (m_rows.size() > target.size()) {
        beginRemoveRows({}, int(target.size()), int(m_rows.size()) - 1);
        m_rows.resize(target.size());
        endRemoveRows();
    }
}

int WrittenFilesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant WrittenFilesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const WrittenFile &f = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case BaseRole:
        return artifact_rules::baseName(f.path);
    case Qt::AccessibleTextRole: {
        QStringList parts{artifact_rules::baseName(f.path)};
        const QString dir = artifact_rules::dirName(f.path);
        // The accessible text names the file, then its folder and tool when they are known, joined
        // by commas.
        if (!dir.isEmpty())
            parts << dir;
        if (!f.tool.isEmpty())
            parts << artifact_rules::toolLabel(f.tool);
        return parts.join(QStringLiteral(", "));
    }
    case Qt::ToolTipRole:
        // The agent's path as text: a tooltip would read "<b>" in it as markup.
        return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(f.path.toHtmlEscaped());
    case PathRole:
        return f.path;
    case ToolRole:
        return f.tool;
    case DirRole:
        return artifact_rules::dirName(f.path);
    case ToolLabelRole:
        return artifact_rules::toolLabel(f.tool);
    case PreviewRole:
        // A missing preview or link gives an invalid QVariant rather than an empty string.
        return f.preview ? QVariant(*f.preview) : QVariant();
    case HasPreviewRole:
        return artifact_rules::hasPreview(f.preview);
    case HrefRole:
        return f.href ? QVariant(*f.href) : QVariant();
    case KeyRole:
        return keyOf(f);
    default:
        return {};
    }
}

QHash<int, QByteArray> WrittenFilesModel::roleNames() const
{
    // The base class's names are kept, so the standard roles stay reachable under their usual
    // names.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(PathRole, "path");
    names.insert(ToolRole, "tool");
    names.insert(BaseRole, "base");
    names.insert(DirRole, "dir");
    names.insert(ToolLabelRole, "toolLabel");
    names.insert(PreviewRole, "preview");
    names.insert(HasPreviewRole, "hasPreview");
    names.insert(HrefRole, "href");
    names.insert(KeyRole, "key");
    return names;
}
