// The scanner's web page in Debian's chromium against `ktscan serve`:
//   node page_test.js scan     preview, drag an area, two gray pages at 150 dpi, Download PDF;
//                              the PDF judged with poppler against the virtual scanner's truth;
//                              screenshots at a phone and a desktop size
//   node page_test.js cancel   Cancel mid-scan: the carriage home, the page ready again
//   node page_test.js fault    a scanner that goes away: what happened, what to do, and after
//   node page_test.js busy     a second browser is told the scanner is busy, waits and scans
//   node page_test.js button   a press of the scanner's button adds a page
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const CHECK_BIN = process.env.KTSCAN_PDF_CHECK_BIN;

async function choose(page, mode, resolution) {
  await page.select('#mode', mode);
  await page.select('#resolution', String(resolution));
}

async function serverPages(url) {
  return (await (await fetch(url + 'api/pages')).json()).pages;
}

const cases = {
  async scan() {
    const dir = h.tempDir('scan');
    const { url } = await h.startServer(dir, null, true);
    const browser = await h.startBrowser('scan');
    const requests = [];
    const page = await browser.newPage();
    page.on('request', (r) => requests.push(r.url()));
    await page.setViewport({ width: 1280, height: 800 });
    page.on('pageerror', (e) => { console.error(`page error: ${e.message}`); process.exitCode = 1; });
    await page.goto(url, { waitUntil: 'load', timeout: 30000 });
    await h.pageReady(page);
    // Every control has a name a screen reader says.
    const unnamed = [];
    const walk = (node) => {
      if (['button', 'combobox', 'spinbutton', 'link', 'textbox', 'checkbox'].includes(node.role) && !node.name)
        unnamed.push(node.role);
      for (const child of node.children || []) walk(child);
    };
    walk(await page.accessibility.snapshot({ interestingOnly: false }));
    h.check(unnamed.length === 0, `controls without a name: ${unnamed.join(', ')}`);
    // A paper size longer than the glass is cut at its end.
    await page.select('#preset', 'Legal');
    h.check(await page.$eval('#area-height', (e) => e.value) === '297', 'Legal ends at the glass');
    await h.preview(page);
    // The preview came in bands while the scan ran, not at the end (the page counts them).
    const bands = await page.$eval('#preview', (c) => Number(c.dataset.bands));
    h.check(bands > 1, `the preview was drawn in ${bands} band(s)`);
    await choose(page, 'gray', 150);
    await page.select('#format', 'png');
    // An area: its size in mm and inches is shown as it is dragged.
    await h.dragArea(page, 0.2, 0.04, 0.5, 0.12);
    const size = await h.text(page, '#area-size');
    h.check(/^\d+(\.\d)? × \d+(\.\d)? mm \(\d\.\d\d × \d\.\d\d in\)$/.test(size), `area size "${size}"`);
    const area = await page.evaluate(() => ({
      width: Number(document.getElementById('area-width').value),
      height: Number(document.getElementById('area-height').value),
    }));
    h.check(Math.abs(area.width - 0.3 * 216.07) < 2 && Math.abs(area.height - 0.08 * 297.01) < 2,
            `dragged area ${JSON.stringify(area)}`);
    // The first page searchable (its PDFs carry its words), the second not; the box is left
    // ticked, as the next scans will be.
    await page.click('#ocr');
    await h.scanPage(page, 1);
    await page.click('#ocr');
    await h.scanPage(page, 2);
    await page.click('#ocr');
    await h.waitFor('the thumbnails', () => page.$$eval('#pages img',
        (images) => images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0)));

    // Screenshots for a person to look at: desktop, then phone.
    await page.screenshot({ path: path.join(h.OUT, 'web-desktop-1280x800.png') });
    // A phone's viewport reloads the page: the preview and the pages come back.
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await h.waitFor('the preview after the reload', () => page.$eval('#preview',
        (c) => c.dataset.restored === 'true' || Number(c.dataset.lines) === c.height));
    await h.waitFor('the thumbnails after the reload', () => page.$$eval('#pages img',
        (images) => images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0)));
    await page.screenshot({ path: path.join(h.OUT, 'web-phone-390x844.png'), fullPage: true });
    // On a touch screen a finger draws the area.
    const box = await (await page.$('#preview')).boundingBox();
    await page.touchscreen.touchStart(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await page.touchscreen.touchMove(box.x + box.width * 0.6, box.y + box.height * 0.55);
    await page.touchscreen.touchMove(box.x + box.width * 0.7, box.y + box.height * 0.6);
    await page.touchscreen.touchEnd();
    const touched = Number(await page.$eval('#area-width', (e) => e.value));
    h.check(Math.abs(touched - 0.2 * 216.07) < 2, `the touched area is ${touched} mm wide`);
    await page.setViewport({ width: 1280, height: 800 });

    // The settings stay in the browser: a reload shows them again.
    await page.reload({ waitUntil: 'load' });
    await h.pageReady(page);
    await h.waitFor('the pages after the reload', async () => (await h.pageCount(page)) === 2);
    h.check(await page.$eval('#mode', (e) => e.value) === 'gray', 'the mode is remembered');
    h.check(await page.$eval('#resolution', (e) => e.value) === '150', 'the resolution is remembered');
    h.check(await page.$eval('#ocr', (e) => e.checked), 'the searchable PDF box is remembered');
    h.check(/searchable$/.test(await h.text(page, '#pages li:first-child .page-label')) &&
            !/searchable/.test(await h.text(page, '#pages li:nth-child(2) .page-label')),
            'the first page only is labelled searchable');

    // Download PDF, as a person would: the browser saves the file.
    const downloads = h.tempDir('downloads');
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.click('#download-pdf');
    const pdf = path.join(downloads, 'scan.pdf');
    await h.waitFor('the PDF download', () => fs.existsSync(pdf) &&
        !fs.readdirSync(downloads).some((n) => n.endsWith('.crdownload')), 30000);

    // Two pages of the asked size, each matching the truth of the area it was scanned from.
    const pages = await serverPages(url);
    h.check(pages.length === 2, `${pages.length} pages on the server`);
    h.check(pages[0].ocr === true && pages[1].ocr === false,
            `searchable pages: ${pages.map((p) => p.ocr).join(', ')}`);
    const info = execFileSync('pdfinfo', ['-f', '1', '-l', '2', pdf], { encoding: 'utf8' });
    h.check(/^Pages:\s+2$/m.test(info), `pdfinfo:\n${info}`);
    for (let i = 0; i < 2; ++i) {
      const a = pages[i].area;  // as scanned, in 1/600 inch
      h.check(Math.abs(a.width * 25.4 / 600 - area.width) < 0.5 &&
              Math.abs(a.height * 25.4 / 600 - area.height) < 0.5, `page ${i + 1} area ${JSON.stringify(a)}`);
      const m = info.match(new RegExp(`^Page\\s+${i + 1} size:\\s+([\\d.]+) x ([\\d.]+) pts`, 'm'));
      h.check(m, `page ${i + 1} size in:\n${info}`);
      const w = Math.floor(a.width * 150 / 600), hgt = Math.floor(a.height * 150 / 600);
      h.check(Math.abs(Number(m[1]) - w * 72 / 150) < 0.01 && Math.abs(Number(m[2]) - hgt * 72 / 150) < 0.01,
              `page ${i + 1} is ${m[1]} x ${m[2]} pt for ${w} x ${hgt} pixels at 150 dpi`);
    }
    execFileSync('pdftoppm', ['-r', '150', '-gray', pdf, path.join(downloads, 'page')]);
    for (let i = 0; i < 2; ++i) {
      const a = pages[i].area;
      execFileSync(CHECK_BIN, [path.join(downloads, `page-${i + 1}.pgm`), 'gray',
                               String(a.left), String(a.top), String(a.width), String(a.height), '150',
                               'virtual'],
                   { stdio: 'inherit' });
    }

    // The page's files come with their types and entity tags (a browser asks again and gets 304).
    for (const [file, type] of [['', 'text/html'], ['app.js', 'text/javascript'], ['style.css', 'text/css'],
                                ['icon.svg', 'image/svg+xml']]) {
      const r = await fetch(url + file);
      h.check(r.ok && r.headers.get('content-type').startsWith(type), `${file || '/'}: ${r.status} ${r.headers.get('content-type')}`);
      h.check(r.headers.get('cache-control') === 'no-cache' && r.headers.get('etag'), `${file || '/'} caching`);
      const again = await fetch(url + file, { headers: { 'If-None-Match': r.headers.get('etag') } });
      h.check(again.status === 304, `${file || '/'} again: ${again.status}`);
    }
    const thumb = await fetch(`${url}api/pages/${pages[0].id}/thumb?v=0`);
    h.check(thumb.headers.get('cache-control') === 'private, max-age=86400', `thumbnail caching: ${thumb.headers.get('cache-control')}`);

    // Another site's page in the same browser cannot remove the pages or start a scan.
    for (const [method, where] of [['DELETE', 'api/pages'], ['POST', 'api/scan']]) {
      const r = await fetch(url + where, { method, headers: { Origin: 'http://elsewhere.example',
                                                              'Content-Type': 'text/plain' }, body: method === 'POST' ? '{}' : undefined });
      h.check(r.status === 403, `${method} ${where} from another site: ${r.status}`);
    }
    h.check((await serverPages(url)).length === 2, 'the pages are still there');

    // One page in its own format (PNG here), from its button.
    await h.clickAgain(page, '#pages > li:nth-child(2) .save');
    const single = path.join(downloads, 'page-2.png');
    await h.waitFor('the page download', () => fs.existsSync(single) &&
        !fs.readdirSync(downloads).some((n) => n.endsWith('.crdownload')), 30000);
    const png = fs.readFileSync(single);
    h.check(png.readUInt32BE(16) === Math.floor(pages[1].area.width * 150 / 600) &&
            png.readUInt32BE(20) === Math.floor(pages[1].area.height * 150 / 600),
            `page-2.png is ${png.readUInt32BE(16)} x ${png.readUInt32BE(20)}`);
    // Turn the first page, move the second before it, remove the (turned) one.
    const [first, second] = pages.map((p) => p.id);
    await h.clickAgain(page, '#pages > li:nth-child(1) .rotate');
    await h.waitFor('the turn', async () => (await serverPages(url))[0].turns === 1);
    await h.waitFor('the turned thumbnail', () => page.$eval('#pages > li img',
        (i) => i.complete && i.naturalHeight > i.naturalWidth));
    await h.clickAgain(page, '#pages > li:nth-child(2) .up');
    await h.waitFor('the new order', async () => (await serverPages(url)).map((p) => p.id).join() === `${second},${first}`);
    await h.waitFor('the page list in the new order', async () =>
        (await page.$$eval('#pages > li', (l) => l.map((i) => i.dataset.id))).join() === `${second},${first}`);
    await h.clickAgain(page, '#pages > li:nth-child(2) .delete');
    await h.waitFor('the removal', async () => (await h.pageCount(page)) === 1);
    const left = await serverPages(url);
    h.check(left.length === 1 && left[0].id === second, `pages left ${JSON.stringify(left)}`);
    // Nothing came from anywhere but the scanner's server.
    const foreign = requests.filter((r) => !r.startsWith(url) && !r.startsWith('data:') && !r.startsWith('blob:'));
    h.check(foreign.length === 0, `requests elsewhere: ${foreign.join(' ')}`);
  },

  async cancel() {
    const dir = h.tempDir('cancel');
    const { control, socket } = h.startSim(dir);
    await h.waitFor('the virtual scanner', () => fs.existsSync(control));
    const { url } = await h.startServer(dir, socket);
    const browser = await h.startBrowser('cancel');
    const page = await h.openPage(browser, url, 1280, 800);
    await choose(page, 'gray', 75);
    await page.select('#preset', 'A4');
    await page.click('#scan-button');
    await h.waitFor('lines of the scan', async () =>
        Number(await page.$eval('#progress', (e) => e.value)) > 0, 120000, 50);
    const progress = await h.text(page, '#progress-text');
    h.check(/^\d+ of \d+ lines( · about \d+ s left)?$/.test(progress), `progress "${progress}"`);
    h.check(!(await h.isDisabled(page, '#cancel-button')), 'Cancel can be pressed');
    await page.click('#cancel-button');
    await h.waitFor('the page to be ready again', async () => !(await h.isDisabled(page, '#scan-button')), 10000);
    h.check(/cancelled/i.test(await h.text(page, '#message-text')), 'the page says the scan was cancelled');
    await h.waitFor('the carriage at home', () => h.simControl(control, 'position') === 'ok 0', 10000, 100);
    h.check((await h.pageCount(page)) === 0, 'a cancelled scan adds no page');
    // And the next scan works.
    await page.select('#preset', 'photo');
    await h.dragArea(page, 0.1, 0.02, 0.3, 0.06);
    await h.scanPage(page, 1);
  },

  async fault() {
    // The scanner's link breaks mid-page (as an unplugged cable): the page says so and what to
    // do, and once the cause is gone the next scan works.
    const dir = h.tempDir('fault');
    const { url } = await h.startServer(dir, null, true, ['--sim-fail-after', '20']);
    const page = await h.openPage(await h.startBrowser('fault'), url, 1280, 800);
    await choose(page, 'gray', 75);
    await h.dragArea(page, 0.1, 0.02, 0.3, 0.1);
    await page.click('#scan-button');
    await h.waitFor('the failure message', () => h.messageShown(page), 60000);
    const message = await h.text(page, '#message-text');
    h.check(/unplugged|stopped answering/i.test(message), `message "${message}"`);
    h.check(/plug/i.test(await h.text(page, '#message-advice')), 'the advice says to plug it in');
    h.check(!(await h.isDisabled(page, '#scan-button')), 'Scan can be pressed again');
    h.check((await h.pageCount(page)) === 0, 'a failed scan adds no page');
    await h.scanPage(page, 1);
  },

  async busy() {
    const dir = h.tempDir('busy');
    const { url } = await h.startServer(dir, null);
    const first = await h.openPage(await h.startBrowser('busy-1'), url, 1280, 800);
    const second = await h.openPage(await h.startBrowser('busy-2'), url, 390, 844);
    await choose(first, 'gray', 75);
    await first.select('#preset', 'A5');
    await first.click('#scan-button');
    await h.waitFor('the first scan to run', async () =>
        !(await h.isDisabled(first, '#cancel-button')), 10000);
    // The second browser sees it and is told so when it presses Scan.
    await h.waitFor('the busy status in the second browser', async () =>
        /another user/i.test(await h.text(second, '#status')), 10000);
    await choose(second, 'gray', 75);
    await h.dragArea(second, 0.1, 0.02, 0.3, 0.05);
    await second.click('#scan-button');
    await h.waitFor('the busy message', () => h.messageShown(second), 10000);
    const message = await h.text(second, '#message-text');
    h.check(/busy, scanning for another user/i.test(message), `message "${message}"`);
    h.check(/as soon as the scanner is free/i.test(await h.text(second, '#message-advice')),
            'the message says the page waits');
    h.check(await h.isDisabled(second, '#scan-button') && !(await h.isDisabled(second, '#cancel-button')),
            'while it waits, Cancel stops waiting');
    // Once the first scan ends, the waiting browser scans by itself.
    await first.click('#cancel-button');
    await h.waitFor('the waiting browser\'s page', async () => (await h.pageCount(second)) === 1, 120000, 200);
    h.check((await h.pageCount(first)) === 1, 'the first browser lists the same page');
  },

  async button() {
    const dir = h.tempDir('button');
    const { control, socket } = h.startSim(dir);
    await h.waitFor('the virtual scanner', () => fs.existsSync(control));
    const { url } = await h.startServer(dir, socket);
    const page = await h.openPage(await h.startBrowser('button'), url, 1280, 800);
    await choose(page, 'gray', 75);
    await h.dragArea(page, 0.1, 0.02, 0.3, 0.05);
    await h.sleep(500);  // the settings reach the server
    h.check(h.simControl(control, 'press', '1', 'for', '400') === 'ok', 'the press');
    await h.waitFor('the page of the button press', async () => (await h.pageCount(page)) === 1, 120000, 200);
    const pages = await serverPages(url);
    h.check(pages[0].mode === 'Gray' && pages[0].dpi === 75, `the page's settings ${JSON.stringify(pages[0])}`);
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: page_test.js ${Object.keys(cases).join('|')}`);
  process.exit(2);
}
h.runCase(name, cases[name]);
