#pragma once

// The outside scripts in the project folder and how they are started: the AI
// worker (never waited for) and the embedding script (waited for).

#include <QString>

namespace worker_scripts {

QString interpreter_path();        // the worker interpreter in the project's virtual environment
QString ai_worker_script_path();   // PROJECT_DIR joined with "ai_worker.py"
QString embedding_script_path();   // PROJECT_DIR joined with "create_embedding.py"

// Runs the embedding script for one guest and waits for it without a time
// limit; its exit status is ignored. Throws std::runtime_error when it cannot start.
void run_embedding(const QString &python_path, const QString &script, const QString &event, const QString &guest);

// Starts the AI worker detached from the launcher and returns its process id.
// Throws std::runtime_error when it cannot start.
qint64 start_ai_worker(const QString &python_path, const QString &script, const QString &event, const QString &folder);

} // namespace worker_scripts
