'use strict';

// Loads the file list and fills the table.
async function loadFiles(url) {
  const response = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    throw new Error(`request failed: ${response.status} ${response.statusText}`);
  }
  return response.json();
}

function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (bytes >= 1024 && i < units.length - 1) {
    bytes /= 1024;
    i += 1;
  }
  return `${bytes.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

document.addEventListener('DOMContentLoaded', () => {
  const table = document.querySelector('table.files tbody');
  loadFiles('/api/files')
    .then((files) => {
      for (const file of files) {
        const row = document.createElement('tr');
        row.innerHTML = `<td>${file.name}</td><td>${formatSize(file.size)}</td><td>${file.date}</td>`;
        table.appendChild(row);
      }
    })
    .catch((error) => console.error(error));
});
