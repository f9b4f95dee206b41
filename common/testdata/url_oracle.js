// Reads a JSON array of texts from the file named first; prints, for each, the
// URL Standard parts node finds, or null when it refuses the text.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  let u;
  try { u = new URL(text); } catch (e) { return null; }
  const plugin = u.searchParams.get('plugin');
  return { href: u.href, hostname: u.hostname, port: u.port, username: u.username, password: u.password,
           hash: u.hash, search: u.search, plugin };
});
process.stdout.write(JSON.stringify(out));
